// Marks the start page as loaded; this build carries no inspector interface.
document.documentElement.dataset.loaded = "";
