/*
 * Entry point: hands all control to lensdeck::run, then returns 0.
 */
#include "clients/desktop/src/lib/run.hpp"

int main() { lensdeck::run(); }
