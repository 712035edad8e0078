# The embedded asset table.
#
# lensdeck_asset_table(<target> <dist_dir>) makes the static library <target> that defines
# platform::webapp::generated_asset_table() over every file of <dist_dir> (declared in
# platform/webapp/assets/generated_asset_table.hpp). Editing a file of the folder
# regenerates the table; adding or removing one re-runs the configuration first, through the
# CONFIGURE_DEPENDS glob. The shipped table is `lensdeck_assets`, made from LENSDECK_WEB_DIST.
#
# Other folders include this file to build tables of their own (test fixtures, benchmarks);
# the generator is defined once, and the shipped table only when included from this folder.

set(LENSDECK_WEB_DIST "${CMAKE_SOURCE_DIR}/clients/web/dist" CACHE PATH
    "Distribution folder of the web user interface, embedded as the asset table")

if(NOT TARGET lensdeck_asset_gen)
  add_subdirectory("${CMAKE_CURRENT_LIST_DIR}/asset_gen" "${CMAKE_BINARY_DIR}/lensdeck_asset_gen")
endif()

# Appends to `out` why `file` cannot go into the table, if it cannot. File names travel in CMake
# lists (";" separates their elements), in a listing of one name per line, in Ninja's build file
# (which CMake writes without escaping "|") and in CMake's own check of the folder for added
# files (which it writes between double quotes, unescaped); the table holds files, not folders
# or links that lead nowhere.
function(_lensdeck_asset_check dist file out)
  set(reason "")
  if(file MATCHES ";")
    set(reason "its name holds a \";\"")
  elseif(file MATCHES "\n")
    set(reason "its name holds a new line")
  elseif(file MATCHES "\"")
    set(reason "its name holds a double quote")
  elseif(file MATCHES "[\\]")
    set(reason "its name holds a backslash")
  elseif(file MATCHES "[|]")
    set(reason "its name holds a \"|\"")
  elseif(file MATCHES "[$][{]")
    set(reason "its name holds \"\${\"")
  endif()
  if(reason)
    string(APPEND reason ", which the build cannot pass on; rename it")
  elseif(IS_SYMLINK "${file}" AND NOT EXISTS "${file}")
    set(reason "a symbolic link whose target does not exist")
  elseif(IS_DIRECTORY "${file}")
    set(reason "a symbolic link to a folder; the table holds files, so link the files instead")
  endif()
  if(reason)
    string(LENGTH "${dist}/" skip)
    string(SUBSTRING "${file}" ${skip} -1 shown)
    string(REPLACE "\n" "\\n" shown "${shown}")
    set(${out} "${${out}}\n  \"${shown}\": ${reason}" PARENT_SCOPE)
  endif()
endfunction()

function(lensdeck_asset_table target dist_dir)
  get_filename_component(dist "${dist_dir}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${dist}")
    message(FATAL_ERROR "lensdeck_asset_table(${target}): ${dist} is not a folder")
  endif()
  get_filename_component(repo_root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../.." ABSOLUTE)

  file(GLOB_RECURSE found LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dist}/*")
  # A name that holds a ";" arrives split, and only its first piece starts with the folder: the
  # pieces are joined back so that the check can name the file.
  set(files "")
  set(path "")
  set(refused "")
  foreach(f IN LISTS found)
    string(FIND "${f}" "${dist}/" at)
    if(at EQUAL 0)
      if(NOT path STREQUAL "")
        _lensdeck_asset_check("${dist}" "${path}" refused)
      endif()
      set(path "${f}")
      list(APPEND files "${f}")
    else()
      string(APPEND path ";${f}")
    endif()
  endforeach()
  if(NOT path STREQUAL "")
    _lensdeck_asset_check("${dist}" "${path}" refused)
  endif()
  if(refused)
    message(FATAL_ERROR "lensdeck_asset_table(${target}): cannot embed these files of ${dist}:"
                        "${refused}")
  endif()
  list(SORT files)
  set(listing "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${dist}" "${f}")
    string(APPEND listing "${rel}\n")
  endforeach()
  # The listing is rewritten only when it changes, so a re-configuration without additions or
  # removals does not regenerate the table.
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(WRITE "${out}/files.txt.in" "${listing}")
  configure_file("${out}/files.txt.in" "${out}/files.txt" COPYONLY)

  string(MAKE_C_IDENTIFIER "lensdeck_asset_${target}" symbol)
  add_custom_command(
    OUTPUT "${out}/asset_table.cpp" "${out}/asset_data.S"
    COMMAND lensdeck_asset_gen --dist "${dist}" --list "${out}/files.txt" --symbol "${symbol}"
            --cpp "${out}/asset_table.cpp" --asm "${out}/asset_data.S"
    DEPENDS lensdeck_asset_gen "${out}/files.txt" ${files}
    COMMENT "Generating the asset table ${target} from ${dist}"
    VERBATIM)
  # The assembler reads the files through .incbin, which no dependency scanner sees.
  set_source_files_properties("${out}/asset_data.S" PROPERTIES OBJECT_DEPENDS "${files}")
  add_library(${target} STATIC "${out}/asset_table.cpp" "${out}/asset_data.S")
  target_include_directories(${target} PRIVATE "${repo_root}")
  target_link_libraries(${target} PUBLIC platform_webapp_assets)
endfunction()

if(CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_CURRENT_LIST_DIR AND NOT TARGET lensdeck_assets)
  lensdeck_asset_table(lensdeck_assets "${LENSDECK_WEB_DIST}")
endif()
