// The only file of a distribution folder that has no start page.
export const lone = true;
