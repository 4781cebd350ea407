# Every icon drawing stays inside its 16 x 16 box: each SVG is drawn again with a margin of
# two units round the box (rsvg-convert, 4 pixels a unit) and ImageMagick reads the
# strongest alpha outside the box, which must be nothing (a line cut at the icon's edge
# shows there). A sheet of every icon at 48 and 16 pixels is kept as CAPTURES/icons.png for
# a person to look at.
#   cmake -DICONS=<res/icons> -DRSVG=<rsvg-convert> -DCONVERT=<convert> -DWORK=<folder>
#         -DCAPTURES=<folder> -P check_icons.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}" "${CAPTURES}")
file(GLOB drawings "${ICONS}/*.svg")
list(SORT drawings)
set(cut "")
set(sheet_48 "")
set(sheet_16 "")
foreach(svg ${drawings})
  get_filename_component(name "${svg}" NAME_WE)
  file(READ "${svg}" text)
  set(box "width=\"16\" height=\"16\" viewBox=\"0 0 16 16\"")
  string(FIND "${text}" "${box}" at)
  if(at LESS 0)
    list(APPEND cut "${name} (not a 16 x 16 drawing)")
    continue()
  endif()
  string(REPLACE "${box}" "width=\"80\" height=\"80\" viewBox=\"-2 -2 20 20\"" wider "${text}")
  file(WRITE "${WORK}/${name}-margin.svg" "${wider}")
  execute_process(COMMAND "${RSVG}" -f png -o "${WORK}/${name}-margin.png"
                          "${WORK}/${name}-margin.svg" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "rsvg-convert could not draw ${name}.svg")
  endif()
  # The box is pixels 8 to 71 both ways; blacked out, what alpha is left lies outside it.
  execute_process(COMMAND "${CONVERT}" "${WORK}/${name}-margin.png" -alpha extract -fill black
                          -draw "rectangle 8,8 71,71" -format "%[fx:maxima]" info:
                  OUTPUT_VARIABLE outside RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR outside STREQUAL "")
    message(FATAL_ERROR "convert could not read the drawing of ${name}.svg")
  endif()
  if(outside GREATER 0.02)
    list(APPEND cut "${name} (alpha ${outside} outside the box)")
  endif()
  foreach(size 48 16)
    execute_process(COMMAND "${RSVG}" -w ${size} -h ${size} -b "#d8d8d8" -f png
                            -o "${WORK}/${name}-${size}.png" "${svg}")
    list(APPEND sheet_${size} "${WORK}/${name}-${size}.png")
  endforeach()
endforeach()
list(LENGTH drawings count)
if(count EQUAL 0)
  message(FATAL_ERROR "no icon drawings in ${ICONS}")
endif()
execute_process(COMMAND "${CONVERT}" -background "#d8d8d8" ( ${sheet_48} +append )
                        ( ${sheet_16} -gravity center -extent 48x48 +append ) -append
                        "${CAPTURES}/icons.png")
if(cut)
  string(REPLACE ";" ", " cut "${cut}")
  message(FATAL_ERROR "drawn past the icon's box: ${cut}")
endif()
message(STATUS "${count} icons inside their box; sheet: ${CAPTURES}/icons.png")
