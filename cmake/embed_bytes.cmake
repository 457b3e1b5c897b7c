# Included by the embedding scripts: ostel_embed_bytes(file index body_var entry_var) appends
# to body_var the byte array kFile<index> holding file, and sets entry_var to the
# initializer `{reinterpret_cast<const char*>(kFile<index>), <size>}` of a string_view.
function(ostel_embed_bytes file index body_var entry_var)
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # Keep lines short enough for compilers and editors.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" hex "${hex}")
  set(${body_var} "${${body_var}}const unsigned char kFile${index}[] = {\n${hex}0};\n" PARENT_SCOPE)
  set(${entry_var} "{reinterpret_cast<const char*>(kFile${index}), ${size}}" PARENT_SCOPE)
endfunction()
