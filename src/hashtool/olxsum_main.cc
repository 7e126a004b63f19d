/*
 * Passes the command line on and returns the result as the process's exit status.
 */
#include "hashtool/hash_tool.h"

int main(int argc, char** argv) { return hashtool::OlxSumMain(argc, argv); }
