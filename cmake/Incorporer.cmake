# kaldo_incorporer(<target> <name> <file>)
# Puts the bytes of <file> into <target>'s program image and defines
#   std::string_view incorpore::<name>();
# Nothing is read at run time; the bytes are referenced, never copied.
function(kaldo_incorporer cible nom fichier)
  set(sortie "${CMAKE_CURRENT_BINARY_DIR}/incorpore_${nom}.cpp")
  file(WRITE "${sortie}.in" "\
#include <cstddef>
#include <string_view>
__asm__(\".section .rodata,\\\"a\\\"\\n\"
        \".balign 16\\n\"
        \".global kaldo_incorpore_${nom}\\n\"
        \"kaldo_incorpore_${nom}:\\n\"
        \".incbin \\\"${fichier}\\\"\\n\"
        \".global kaldo_incorpore_${nom}_fin\\n\"
        \"kaldo_incorpore_${nom}_fin:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
extern \"C\" const char kaldo_incorpore_${nom}[];
extern \"C\" const char kaldo_incorpore_${nom}_fin[];
namespace incorpore {
std::string_view ${nom}() {
  return {kaldo_incorpore_${nom},
          static_cast<std::size_t>(kaldo_incorpore_${nom}_fin - kaldo_incorpore_${nom})};
}
}  // namespace incorpore
")
  configure_file("${sortie}.in" "${sortie}" COPYONLY)
  set_source_files_properties("${sortie}" PROPERTIES OBJECT_DEPENDS "${fichier}")
  target_sources(${cible} PRIVATE "${sortie}")
endfunction()

# kaldo_incorporer_brotli(<target> <name> <file>)
# Same, with the file compressed as one Brotli stream at build time.
function(kaldo_incorporer_brotli cible nom fichier)
  find_program(BROTLI_OUTIL brotli REQUIRED)
  set(br "${CMAKE_CURRENT_BINARY_DIR}/${nom}.br")
  add_custom_command(OUTPUT "${br}"
    COMMAND "${BROTLI_OUTIL}" -q 11 -f -o "${br}" "${fichier}"
    DEPENDS "${fichier}" VERBATIM)
  add_custom_target(${cible}_${nom}_br DEPENDS "${br}")
  add_dependencies(${cible} ${cible}_${nom}_br)
  kaldo_incorporer(${cible} ${nom} "${br}")
endfunction()
