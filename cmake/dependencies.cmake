# Every outside library, found once. Debian 12 packages: scripts/install-deps.sh.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

if(ZEMBRIC_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZEMBRIC_BENCH)
  find_package(benchmark REQUIRED)
endif()
