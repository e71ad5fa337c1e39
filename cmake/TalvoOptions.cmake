# Project-wide flags live on one interface target that every target links.
add_library(talvo_options INTERFACE)
target_compile_features(talvo_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(talvo_options INTERFACE -Wall -Wextra -Wpedantic -Wold-style-cast)
target_compile_definitions(talvo_options INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_NO_KEYWORDS)
# GCC 12 reports false -Wrestrict overlaps in optimised std::string
# concatenation (GCC bug 105651); the warning says nothing about our code.
# At -O2 and above it also reports false array-bounds and stringop-overflow/overread
# errors inside inlined std::string copies (GCC bug 105329), and false
# maybe-uninitialized reads of an empty std::optional holding a string at -O3
# (GCC bug 105562).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(talvo_options INTERFACE -Wno-restrict
    "$<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-maybe-uninitialized>")
endif()
if(TALVO_WERROR)
  target_compile_options(talvo_options INTERFACE -Werror)
endif()
if(TALVO_SANITIZE)
  target_compile_options(talvo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(talvo_options INTERFACE -fsanitize=address,undefined)
  # Each test suite runs in a process of its own. A position-independent test binary
  # spends a third of every start applying millions of relative relocations to
  # the sanitizers' per-check data; linked at a fixed address it needs none.
  # The code stays -fPIC, as Qt requires.
  target_link_options(talvo_options INTERFACE -no-pie)
endif()

# lld links the large sanitized binaries about three times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TALVO_HAVE_LLD)
if(TALVO_HAVE_LLD)
  target_link_options(talvo_options INTERFACE -fuse-ld=lld)
endif()

# Unity builds: the large targets compile their sources in batches of eight,
# one translation unit each, which spares most of the per-file cost of the
# precompiled header and of the code every test file instantiates again. The
# sources of a target then share a scope: file-local helpers need names of
# their own. -DTALVO_UNITY_BUILD=OFF compiles every source on its own.
option(TALVO_UNITY_BUILD "Compile the large targets' sources in batches" ON)
function(talvo_unity target)
  if(TALVO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# Adds a static library from every source under the given folders.
function(talvo_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;PUBLIC_INCLUDE;LINK" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDE})
  target_link_libraries(${name} PUBLIC talvo_options ${ARG_LINK})
  talvo_unity(${name})
endfunction()

# Adds one GoogleTest executable from every test source in a folder; EACH_CASE
# and CASE_TIMEOUT as talvo_test_suites takes them.
function(talvo_test name)
  cmake_parse_arguments(ARG "" "CASE_TIMEOUT" "DIRS;LINK;ENV;EACH_CASE" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE talvo_options ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  talvo_unity(${name})
  talvo_test_suites(${name} ENVIRONMENT ${ARG_ENV} EACH_CASE ${ARG_EACH_CASE} CASE_TIMEOUT ${ARG_CASE_TIMEOUT})
endfunction()

# Qt-heavy targets share one precompiled header of the Qt, QCoro and standard
# headers nearly every source includes; it roughly halves their compile time.
function(talvo_precompile_qt target)
  target_precompile_headers(${target} PRIVATE
    <algorithm> <chrono> <functional> <memory> <optional> <string> <vector>
    <QObject> <QString> <QStringList> <QList> <QHash> <QVariant> <QPointer> <QTimer>
    <QJsonDocument> <QJsonObject> <QJsonArray> <QUrl> <QNetworkReply>
    <QWidget> <QLabel> <QBoxLayout> <QPainter> <QPixmap>
    <QCoro/QCoroTask>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CCACHE_PROGRAM)
    # ccache only caches sources compiled against a precompiled header this way.
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()
