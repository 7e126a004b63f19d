#include "hashtool/hash_tool.h"

int main(int argc, char** argv) { return OlxSumMain(argc, argv); }
