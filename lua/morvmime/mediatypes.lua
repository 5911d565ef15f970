-- morvmime.mediatypes: media types and file name extensions, one table
-- read both ways: compose gives a file the type its extension names,
-- extract names a part that has no file name by its type.
--
--   mediatypes.types[ext]        the type of a lower-case extension ("pdf")
--   mediatypes.extensions[type]  the extension extract writes (".pdf")

-- Each row: a type and its extensions, the one extract writes first.
-- saved: extract names a nameless part of this type so (any other type's
-- part is written as .bin). by_name = false: no file gets the type from its
-- name. compose writes a message/rfc822 part (an .eml file) as it is,
-- never in base64.
local ROWS = {
  { "text/plain", "txt", "text", "log", saved = true },
  { "text/markdown", "md" },
  { "text/csv", "csv", saved = true },
  { "text/html", "html", "htm", saved = true },
  { "text/css", "css" },
  { "text/calendar", "ics", saved = true },
  { "text/javascript", "js" },
  { "application/xml", "xml", saved = true },
  { "application/json", "json", saved = true },
  { "application/pdf", "pdf", saved = true },
  { "application/zip", "zip", saved = true },
  { "application/gzip", "gz", "tgz" },
  { "application/x-tar", "tar" },
  { "application/x-7z-compressed", "7z" },
  { "image/png", "png", saved = true },
  { "image/jpeg", "jpg", "jpeg", saved = true },
  { "image/gif", "gif", saved = true },
  { "image/webp", "webp" },
  { "image/svg+xml", "svg" },
  { "image/bmp", "bmp" },
  { "image/tiff", "tif", "tiff" },
  { "image/vnd.microsoft.icon", "ico" },
  { "audio/mpeg", "mp3" },
  { "audio/ogg", "ogg" },
  { "audio/wav", "wav" },
  { "video/mp4", "mp4" },
  { "video/webm", "webm" },
  { "application/msword", "doc" },
  { "application/vnd.ms-excel", "xls" },
  { "application/vnd.ms-powerpoint", "ppt" },
  { "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx" },
  { "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx" },
  { "application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx" },
  { "application/vnd.oasis.opendocument.text", "odt" },
  { "application/vnd.oasis.opendocument.spreadsheet", "ods" },
  { "message/rfc822", "eml", saved = true },
}

local types, extensions = {}, {}
for _, row in ipairs(ROWS) do
  local t = row[1]
  if row.by_name ~= false then
    for i = 2, #row do types[row[i]] = t end
  end
  if row.saved then extensions[t] = "." .. row[2] end
end

return { types = types, extensions = extensions }
