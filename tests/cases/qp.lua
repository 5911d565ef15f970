-- qp and unqp: input and the text of one final call.
-- Plain data in the Lua that every host reads, 5.0 to 5.5: the busted
-- suites and tests/hosts/run.lua both run these tables.
local cases = {}

-- Final calls, default marker.
cases.qp = {
  -- plain text
  { "hello", "hello" }, { "a=b", "a=3Db" }, { "=", "=3D" }, { "~\127", "~=7F" },
  { "caf\233", "caf=E9" }, { "\0", "=00" }, { "\128", "=80" }, { "\255", "=FF" },
  -- a blank before CR LF: only the last one is escaped
  { "a \r\nb", "a=20\r\nb" }, { "a\t\r\nb", "a=09\r\nb" }, { "x  \r\n", "x =20\r\n" },
  { " \t\r\n", " =09\r\n" }, { "\t \r\n", "\t=20\r\n" },
  -- a blank before anything else is written as is
  { " xy", " xy" }, { " x\r\n", " x\r\n" }, { " \rx", " =0Dx" }, { " \nx", " =0Ax" },
  { " =x", " =3Dx" }, { " \r \r\n", " =0D=20\r\n" }, { " \r\r\n", " =0D\r\n" },
  -- a blank still held at the end: escaped, and so is what follows unless literal
  { "hello ", "hello=20=\r\n" }, { "a  ", "a=20=20=\r\n" }, { "   ", " =20=20=\r\n" },
  { "a b", "a=20b=\r\n" }, { "\t\t", "=09=09=\r\n" }, { " \1", "=20=01=\r\n" },
  { " =", "=20=3D=\r\n" }, { " \r", "=20=0D=\r\n" }, { " \n", "=20=0A=\r\n" },
  { " \255", "=20=FF=\r\n" },
  -- lone CR and LF
  { "\r", "=0D=\r\n" }, { "\n", "=0A" }, { "a\nb", "a=0Ab" }, { "a\rb", "a=0Db" },
  { "a\r", "a=0D=\r\n" }, { "\r\r", "=0D=0D=\r\n" }, { "\n\r", "=0A=0D=\r\n" },
  { "\r\r\n", "=0D\r\n" }, { "\n\r\n", "=0A\r\n" }, { "\r \r\n", "=0D=20\r\n" },
  { "\r\n", "\r\n" }, { "\r\n\r\n", "\r\n\r\n" }, { "\r\r\r\n\n", "=0D=0D\r\n=0A" },
}

-- "@" stands for the marker as written.
cases.qp_marker = {
  { "a \r\nb\r\n", "a=20@b@" }, { "a\r\nb", "a@b" }, { "\r\n", "@" }, { "\r\n\r\n", "@@" },
  { " \r\n", "=20@" }, { "\t\r\n", "=09@" }, { "\r\r\n", "=0D@" }, { "a\nb", "a=0Ab" },
  -- the closing soft line break is always "=\r\n"
  { "a\r", "a=0D=\r\n" }, { "x ", "x=20=\r\n" }, { " x", "=20x=\r\n" },
}

cases.unqp = {
  -- escapes, hex digits of either case
  { "a=3Db", "a=b" }, { "a=3db", "a=b" }, { "=41=42", "AB" }, { "=aB", "\171" },
  { "=Ff=fF", "\255\255" },
  -- soft line breaks
  { "a=\r\nb", "ab" }, { "abc=\r\n", "abc" }, { "=\r\n=\r\n", "" },
  -- CR LF, tab and printable bytes are copied, other bytes dropped
  { "a\r\nb", "a\r\nb" }, { "\r\n\r\n", "\r\n\r\n" }, { "a\tb", "a\tb" }, { "a\nb", "ab" },
  { "\n", "" }, { "~\127\128", "~" }, { "\0\1 x", " x" },
  -- a CR without LF is dropped with the byte after it
  { "a\rb", "a" }, { "\r=41", "41" }, { "\r\r\n", "" }, { "\r\rx", "x" }, { "a\r", "a" },
  -- an invalid escape is copied with its two bytes, whatever they are
  { "a=G1b", "a=G1b" }, { "=4g", "=4g" }, { "= \r\nb", "= \rb" }, { "==41", "==41" },
  { "=\0\255", "=\0\255" }, { "=4\r\n", "=4\r" }, { "=\r=41", "=\r=41" },
  { "=\n\r\n", "=\n\r" },
  -- input that ends inside an escape
  { "a=4", "a" }, { "a=", "a" }, { "=", "" }, { "=4", "" },
  -- a decoded zero byte is output like any other
  { "=00", "\0" }, { "=00abc", "\0abc" },
}

return cases
