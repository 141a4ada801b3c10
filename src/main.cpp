/*
 * Passes the arguments and standard streams to cmd::Main and returns its result.
 */
#include <iostream>

#include "cmd/entry.hpp"

int main(int argc, char** argv) {
  return cmd::Main(argc, argv, std::cout, std::cerr);
}
