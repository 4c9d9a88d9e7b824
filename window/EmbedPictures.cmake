# Writes a C++ source that holds the program pictures as byte arrays and
# defines ProgramPictureData(code). Run in script mode:
#   cmake -DPICTURE_DIR=... -DOUTPUT=... -DCODES="ADM;TCR;..." -P EmbedPictures.cmake
set(arrays "")
set(lookup "")
foreach(code IN LISTS CODES)
  file(READ "${PICTURE_DIR}/${code}.png" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "// KORVANE_${code}_PNG\nconst std::uint8_t k${code}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND lookup "    if (code == \"${code}\") return k${code};\n")
endforeach()
file(WRITE "${OUTPUT}.new"
"// Generated from resources/pictures by window/EmbedPictures.cmake; do not edit.
#include \"window/uKorvaneProgramImages.h\"

#include <cstdint>

namespace korvane {

namespace {

${arrays}}  // namespace

std::span<const std::uint8_t> ProgramPictureData(std::string_view code) {
${lookup}    return {};
}

}  // namespace korvane
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
