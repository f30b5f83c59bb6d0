# Writes a resource list of every file under DIR, served under /ui.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(text "<RCC>\n  <qresource prefix=\"/ui\">\n")
foreach(f ${files})
  string(APPEND text "    <file alias=\"${f}\">${DIR}/${f}</file>\n")
endforeach()
string(APPEND text "  </qresource>\n</RCC>\n")
file(WRITE ${OUT} "${text}")
