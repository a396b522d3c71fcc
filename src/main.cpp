/*
 * Hands the process over to run, which never returns here.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { varnox::lib::run(argc, argv); }
