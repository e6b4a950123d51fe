#include "client.hpp"

int main(int argc, char** argv) { return pindset::run(argc, argv); }
