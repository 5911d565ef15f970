-- The defects each corpus message must give: path -> list of
-- { name, at = text the defect's offset points at (omitted: the end of input) }.
-- A part not listed must have none.
return {
  ["no_start_boundary.eml"] = { ["1"] = { { "no_start_boundary" } } },
  ["close_before_start.eml"] = { ["1"] = { { "no_start_boundary", at = "--b1--" } } },
  ["no_close_boundary.eml"] = { ["1"] = { { "no_close_boundary" } } },
  ["no_boundary.eml"] = { ["1"] = { { "no_boundary", at = "Content-Type: multipart" } } },
  ["header_no_colon.eml"] = { ["1"] = { { "header_no_colon", at = "this line has no colon" } } },
  ["header_no_name.eml"] = { ["1"] = { { "header_no_name", at = ": no name" } } },
  ["first_continuation.eml"] = { ["1"] = { { "first_continuation", at = " starts folded" } } },
  ["misplaced_from.eml"] = { ["1"] = { { "misplaced_from", at = "From someone" } } },
  ["header_8bit.eml"] = { ["1"] = { { "header_8bit", at = "Subject: caf" } } },
  ["base64_padding.eml"] = { ["1"] = { { "base64_padding", at = "aGVsbG8" } } },
  ["base64_length.eml"] = { ["1"] = { { "base64_length", at = "aGVsbG8gd" } } },
  ["base64_chars.eml"] = { ["1"] = { { "base64_chars", at = "*bG8=" } } },
  ["base64_boundary.eml"] = { ["1.1"] = { { "base64_boundary", at = "--inner-lost" },
                                          { "base64_chars", at = "--inner-lost" } } },
  ["unknown_encoding.eml"] = { ["1"] = { { "unknown_encoding", at = "uryyb" } } },
  ["multipart_encoding.eml"] = { ["1"] = { { "multipart_encoding", at = "Content-Type: multipart" } } },
  ["invalid_type.eml"] = { ["1"] = { { "invalid_type", at = "Content-Type: text" } } },
  ["nested_unclosed.eml"] = { ["1.1"] = { { "no_close_boundary", at = "--outer\nContent-Type: text/plain\n\nsecond" } } },
  ["eof_in_headers.eml"] = {},
  ["rfc822_empty.eml"] = {},
  ["digest_default.eml"] = {},
  ["params.eml"] = {},
  ["param_both.eml"] = {},
  ["encoding_blank.eml"] = {},
  ["uuencode.eml"] = {},  -- x-uuencode is decoded
  ["rfc822_base64.eml"] = {},
  ["lone_cr.eml"] = {},  -- file names in RFC 2047, RFC 2231 and quoted forms  -- the parts of a digest are message/rfc822 by default  -- an empty message/rfc822 still holds an (empty) message
}
