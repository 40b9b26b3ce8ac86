# Writes the agent program's bytes as a C++ array the library carries.
#   cmake -DINPUT=program -DOUTPUT=file.cpp -P embed_agent.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
if(length EQUAL 0)
  message(FATAL_ERROR "the agent program ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from the agent program by core/embed_agent.cmake: do not edit.\n"
     "#include <cstddef>\n\n"
     "namespace vestrion::agent {\n\n"
     "extern const unsigned char kProgram[];\n"
     "extern const std::size_t kProgramSize;\n"
     "alignas(16) const unsigned char kProgram[] = {${bytes}};\n"
     "const std::size_t kProgramSize = sizeof kProgram;\n\n"
     "}  // namespace vestrion::agent\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
