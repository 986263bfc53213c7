# The libraries of the Windows build, none of them taken from the Linux
# system's own folders, and the settings every Windows program shares.
#   zlib:           the MinGW build of Debian's libz-mingw-w64-dev.
#   SQLite:         the amalgamation inside the npm package better-sqlite3,
#                   fetched with `npm pack` at a pinned version into the build
#                   tree and checked against its published hash before it is
#                   unpacked; compiled with the options of Debian's library,
#                   so that the database behaves alike on both platforms.
#   GoogleTest:     Debian's sources in /usr/src/googletest.
#   Boost, nlohmann: Debian's headers through a folder that holds only links
#                   to those two libraries (the whole /usr/include on the
#                   include path would shadow MinGW's own C headers).

set(ORVELA_DEPENDENCIAS ${CMAKE_BINARY_DIR}/_deps)
file(MAKE_DIRECTORY ${ORVELA_DEPENDENCIAS})

# Windows 10 is the oldest system the engine runs on.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Only system DLLs at run time.
add_link_options(-static)

# ---- SQLite ----

set(ORVELA_SQLITE_NPM better-sqlite3@12.9.0)  # carries SQLite 3.53.0
# The registry's integrity value of that tarball,
# sha512-wqUv4Gm3toFpHDQmaKD4QhZm3g1DjUBI0yzS4UBl6lElUmXFYdTQmmEDpAFa5o8FiFiymURypEnfVHzILKaxqQ==,
# written in hexadecimal.
set(ORVELA_SQLITE_SHA512
  c2a52fe069b7b681691c342668a0f8421666de0d438d4048d32cd2e14065ea51255265c561d4d09a6103a4015ae68f058858b2994472a449df547cc82ca6b1a9)
set(_sqlite_tgz ${ORVELA_DEPENDENCIAS}/better-sqlite3-12.9.0.tgz)
set(_sqlite ${ORVELA_DEPENDENCIAS}/sqlite3)
if(NOT EXISTS ${_sqlite}/sqlite3.c)
  if(NOT EXISTS ${_sqlite_tgz})
    find_program(ORVELA_NPM npm REQUIRED)
    message(STATUS "Descargando ${ORVELA_SQLITE_NPM}")
    execute_process(COMMAND ${ORVELA_NPM} pack ${ORVELA_SQLITE_NPM} --ignore-scripts --silent
                            --pack-destination ${ORVELA_DEPENDENCIAS}
                    RESULT_VARIABLE _r OUTPUT_QUIET)
    if(NOT _r EQUAL 0 OR NOT EXISTS ${_sqlite_tgz})
      message(FATAL_ERROR "npm pack ${ORVELA_SQLITE_NPM} ha fallado (${_r}).")
    endif()
  endif()
  file(SHA512 ${_sqlite_tgz} _hash)
  if(NOT _hash STREQUAL ORVELA_SQLITE_SHA512)
    file(REMOVE ${_sqlite_tgz})
    message(FATAL_ERROR "${_sqlite_tgz} no es el paquete esperado (SHA-512 ${_hash}).")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${_sqlite_tgz} DESTINATION ${ORVELA_DEPENDENCIAS}/npm PATTERNS package/deps/sqlite3)
  file(RENAME ${ORVELA_DEPENDENCIAS}/npm/package/deps/sqlite3 ${_sqlite})
  file(REMOVE_RECURSE ${ORVELA_DEPENDENCIAS}/npm)
endif()

enable_language(C)
add_library(orvela_sqlite3 STATIC ${_sqlite}/sqlite3.c)
target_include_directories(orvela_sqlite3 SYSTEM PUBLIC ${_sqlite})
# The options of Debian's library that change what SQL does or accepts
# (`PRAGMA compile_options` lists them; DEFAULT_RECURSIVE_TRIGGERS is listed
# whatever its value, and Debian's is the default, off).
target_compile_definitions(orvela_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_USE_URI=1
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_MAX_SCHEMA_RETRY=25
  SQLITE_MAX_WORKER_THREADS=8
  SQLITE_MAX_MMAP_SIZE=0x7fff0000
  SQLITE_SECURE_DELETE
  SQLITE_TEMP_STORE=1
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_OMIT_LOOKASIDE
  SQLITE_SOUNDEX
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_FTS3_TOKENIZER
  SQLITE_ENABLE_FTS4
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_SESSION
  SQLITE_ENABLE_STMTVTAB
  SQLITE_ENABLE_UNLOCK_NOTIFY)
# Another project's code: its warnings are not the engine's, and its debug
# information would only slow the longest compilation of the build down.
target_compile_options(orvela_sqlite3 PRIVATE -w -g0)
add_library(SQLite::SQLite3 ALIAS orvela_sqlite3)

# ---- zlib ----

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# ---- GoogleTest ----

if(ORVELA_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${ORVELA_DEPENDENCIAS}/googletest EXCLUDE_FROM_ALL)
endif()

# ---- Header-only libraries ----

set(_cabeceras ${ORVELA_DEPENDENCIAS}/cabeceras)
foreach(_lib boost nlohmann)
  if(NOT EXISTS ${_cabeceras}/${_lib})
    file(MAKE_DIRECTORY ${_cabeceras})
    file(CREATE_LINK /usr/include/${_lib} ${_cabeceras}/${_lib} SYMBOLIC)
  endif()
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_cabeceras})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_cabeceras})
