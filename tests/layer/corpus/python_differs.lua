-- Corpus messages where morvmime.parse and Python's email disagree on
-- purpose: what the differential test shows (shows), and why.
return {
  ["base64_length.eml"] = { shows = "1 body:",
    why = "one character left over carries no byte: we drop it; Python hands back the whole undecoded text" },
  ["no_start_boundary.eml"] = { shows = "1 body:",
    why = "a multipart without any boundary line keeps its text as preamble; Python makes it the payload of a leaf" },
  ["close_before_start.eml"] = { shows = "1 body:",
    why = "as no_start_boundary.eml: the text before the closing line is the preamble here" },
  ["header_8bit.eml"] = { shows = "1 subject:",
    why = "a header's undecodable bytes stay bytes; Python replaces each with U+FFFD" },
}
