# The back end library (everything under src/ but the entry point, the shell and the
# application context) with its dependencies: shared by the launcher's build and the fuzz
# build, so that both link the same thing.
#   qh_add_lib(<target> <source root> <version>)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
# The diagnostics bundle's zip writer.
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
# Zip entries inflate through ISA-L.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)

function(qh_add_lib target root version)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/src/(main\\.cpp|shell/|app/(context|assets)\\.cpp)")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root}/src)
  target_compile_definitions(${target} PUBLIC QH_VERSION="${version}")
  # A program with QH_NET_LIBS_ON_DEMAND set links its own loaders of libcurl and libcrypto
  # instead of the libraries (the launcher: src/shell/on_demand/).
  target_link_libraries(${target} PUBLIC
    Threads::Threads
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QH_NET_LIBS_ON_DEMAND>>>:CURL::libcurl;OpenSSL::SSL;OpenSSL::Crypto>"
    nlohmann_json::nlohmann_json fmt::fmt LibArchive::LibArchive ZLIB::ZLIB LibLZMA::LibLZMA PkgConfig::BROTLI PkgConfig::MINIZIP
    PkgConfig::ISAL)
endfunction()
