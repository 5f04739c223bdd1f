# Writes a C++ source that holds the bytes of one file and a function
# returning them, so that a page or template the program serves stays a
# file of its own in the source tree.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<a::b> -DFUNCTION=<name>
#         -P embed_text.cmake
#
# The function is `std::string_view NAMESPACE::FUNCTION()`.
foreach(arg INPUT OUTPUT NAMESPACE FUNCTION)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "embed_text.cmake: ${arg} is not set")
  endif()
endforeach()

file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes a line, as character literals ('\xNN' suits a plain char
# whatever its signedness).
set(bytes "")
set(at 0)
while(at LESS hex_length)
  string(SUBSTRING "${hex}" ${at} 32 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chunk "${chunk}")
  string(APPEND bytes "${chunk}\n    ")
  math(EXPR at "${at} + 32")
endwhile()
get_filename_component(name ${INPUT} NAME)

set(text "// Generated at build time from ${name}: edit that file, not this one.

#include <string_view>

namespace ${NAMESPACE} {
namespace {

constexpr char kBytes[${size} + 1] = {
    ${bytes}'\\0'};

}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(kBytes, ${size}); }

}  // namespace ${NAMESPACE}
")
file(WRITE ${OUTPUT} "${text}")
