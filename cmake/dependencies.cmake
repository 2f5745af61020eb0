# Every outside library, found once. Debian 12 packages: scripts/install-deps.sh.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
if(ZEMBRIC_STATIC_LIBS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)

if(ZEMBRIC_STATIC_LIBS)
  # The same targets with the same compile-time interface (every object
  # compiles as it would against the shared libraries), linking code built
  # into the programs: the compiled parts of fmt and toml++ from their own
  # headers, and libsodium's archive.
  find_path(ZEMBRIC_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
  add_library(zembric_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_library.cpp)
  target_include_directories(zembric_fmt SYSTEM PUBLIC ${ZEMBRIC_FMT_INCLUDE_DIR})
  target_compile_definitions(zembric_fmt PUBLIC FMT_SHARED)
  target_compile_options(zembric_fmt PRIVATE -w)
  add_library(fmt::fmt ALIAS zembric_fmt)

  add_library(zembric_tomlplusplus STATIC ${PROJECT_SOURCE_DIR}/cmake/toml_library.cpp)
  target_include_directories(zembric_tomlplusplus PRIVATE ${TOMLPP_INCLUDE_DIRS})
  target_compile_options(zembric_tomlplusplus PRIVATE ${TOMLPP_CFLAGS_OTHER} -w)
  set_target_properties(PkgConfig::TOMLPP PROPERTIES INTERFACE_LINK_LIBRARIES zembric_tomlplusplus)

  find_library(ZEMBRIC_SODIUM_ARCHIVE libsodium.a HINTS ${SODIUM_LIBRARY_DIRS} REQUIRED)
  set_target_properties(PkgConfig::SODIUM PROPERTIES
                        INTERFACE_LINK_LIBRARIES "${ZEMBRIC_SODIUM_ARCHIVE};Threads::Threads")
else()
  find_package(fmt REQUIRED)
endif()
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

if(ZEMBRIC_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZEMBRIC_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast in their separate-compilation modes: their non-template code
# is compiled once, in these two libraries, instead of in every object that
# includes them. The definitions must be the same for every object.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION
                        BOOST_BEAST_SEPARATE_COMPILATION)
add_library(zembric_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_library.cpp)
target_link_libraries(zembric_asio PUBLIC Boost::headers Threads::Threads)
add_library(zembric_beast STATIC ${PROJECT_SOURCE_DIR}/cmake/beast_library.cpp)
target_link_libraries(zembric_beast PUBLIC zembric_asio OpenSSL::SSL OpenSSL::Crypto)
