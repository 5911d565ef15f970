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
  ["encoding_blank.eml"] = { shows = "1 body:",
    why = "the transfer encoding is its first word, so 'base64 ' decodes; Python compares the whole value and does not" },
  ["lone_cr.eml"] = { shows = "1 subject:",
    why = "in a header block only LF ends a line; Python also splits at a lone CR" },
  ["param_both.eml"] = { shows = "1 filename:",
    why = "with both filename= and filename*=, the RFC 2231 value wins (RFC 2231, mail clients); Python takes the plain one" },
  ["rfc822_base64.eml"] = { shows = "parts:",
    why = "a message/rfc822 part in base64 is decoded as a leaf; Python parses the encoded text itself as a message" },
  ["uuencode.eml"] = { shows = "1 filename:",
    why = "the begin line names the file when no header does, as munpack and ripmime take it; Python's get_filename reads the headers only" },
}
