#include "daemon/startup.hpp"

int main(int argc, char** argv) {
  return zembric::daemon::run_process(argc, argv);
}
