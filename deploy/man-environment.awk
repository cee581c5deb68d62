# Turns .env.example (a comment, then KEY=value) into the ENVIRONMENT section of lodgeway(8),
# for help2man --include: the settings are described once, in .env.example.
BEGIN {
  print "[ENVIRONMENT]"
  print "Every setting, as .env.example describes it; its value there follows in brackets."
}
/^#/ {
  line = substr($0, 2)
  sub(/^ /, "", line)
  text = text (text == "" ? "" : " ") line
  next
}
/^[A-Z][A-Z0-9_]*=/ {
  eq = index($0, "=")
  key = substr($0, 1, eq - 1)
  value = substr($0, eq + 1)
  gsub(/\\/, "\\e", text)
  gsub(/\\/, "\\e", value)
  print ".TP"
  print ".B " key
  print text (value == "" ? "" : " [" value "]")
  text = ""
}
