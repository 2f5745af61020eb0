#include "launcher/launcher.hpp"

int main(int argc, char** argv) {
  return zembric::launcher::dispatch_first_argument(argc, argv);
}
