# Writes a manual page from its template, taking whole sections of the README as they are, so that
# the page and the README cannot tell an operator different things:
#   awk -v version=V -v date=D -f manpage.awk README.md PAGE.in [USAGE]
# A template line "@README <heading>@" becomes that README section in roff; "@USAGE@" becomes the
# option list that a program prints for -h (USAGE holds it), "@VERSION@" and "@DATE@" their values.
# Markdown handled: paragraphs, one-line <!-- notes --> (left out), "- " lists, fenced code, tables (first column the tag, second the
# text, further non-empty columns "Header: value."), `code` and **bold**. A heading that the README
# no longer has fails the page rather than leaving a hole in it.

function fail(msg) { print "manpage.awk: " msg > "/dev/stderr"; failed = 1; exit 1 }

# Characters that roff would take as requests or escapes.
function esc(s) {
  gsub(/\\/, "\\e", s)
  return s
}
function line_start(s) { return (s ~ /^[.']/) ? "\\&" s : s }

# Inside `code`: bold, minus signs for dashes, an option's upper-case argument in italics.
function code(s,    n, w, i, out, prev) {
  s = esc(s)
  n = split(s, w, / /)
  out = ""; prev = ""
  for (i = 1; i <= n; i++) {
    if (i > 1) out = out " "
    if (prev ~ /^-/ && w[i] ~ /^[A-Z]+$/) out = out "\\fI" w[i] "\\fB"
    else { gsub(/-/, "\\-", w[i]); out = out w[i] }
    prev = w[i]
  }
  return "\\fB" out "\\fR"
}
function inline(s,    out, a, b) {
  out = ""
  while ((a = index(s, "`")) > 0) {
    b = index(substr(s, a + 1), "`")
    if (b == 0) break
    out = out plain(substr(s, 1, a - 1)) code(substr(s, a + 1, b - 1))
    s = substr(s, a + b + 1)
  }
  return out plain(s)
}
function plain(s) {
  s = esc(s)
  while (match(s, /\*\*[^*]+\*\*/)) s = substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART + 2, RLENGTH - 4) "\\fR" substr(s, RSTART + RLENGTH)
  while (match(s, /\[[^]]+\]\([^)]+\)/)) {
    split(substr(s, RSTART + 1, RLENGTH - 2), link, /\]\(/)
    s = substr(s, 1, RSTART - 1) link[1] " (" link[2] ")" substr(s, RSTART + RLENGTH)
  }
  return s
}

function cells(row, out,    n, i) {
  sub(/^ *\| */, "", row); sub(/ *\| *$/, "", row)
  n = split(row, out, / *\| */)
  return n
}
function emit(s) { page = page s "\n" }
function paragraph() { if (page != "" && !fresh) emit(".PP"); fresh = 1 }

# One README section in roff.
function section(name,    n, i, l, incode, head, nh, cell, nc, j, text, item) {
  if (!(name in start)) fail("the README has no section \"" name "\"")
  page = ""; fresh = 1; incode = 0; nh = 0; item = 0
  for (i = start[name]; i <= stop[name]; i++) {
    l = md[i]
    if (incode) {
      if (l ~ /^```/) { emit(".fi"); emit(".RE"); incode = 0; fresh = 0; continue }
      emit(line_start(esc(l)))
      continue
    }
    if (l ~ /^<!--.*-->$/) continue  # a note to the README's editors
    if (l ~ /^```/) { paragraph(); emit(".RS 4"); emit(".nf"); incode = 1; continue }
    if (l ~ /^ *$/) { item = 0; nh = 0; if (!fresh) paragraph(); continue }
    if (l ~ /^\|/) {
      if (nh == 0) { nh = cells(l, head); paragraph(); continue }
      if (l ~ /^\|[-:| ]+\|$/) continue
      nc = cells(l, cell)
      emit(".TP")
      emit(line_start(inline(cell[1])))
      text = inline(cell[2])
      for (j = 3; j <= nc; j++)
        if (cell[j] != "") text = text ". " toupper(substr(head[j], 1, 1)) substr(head[j], 2) ": " inline(cell[j])
      emit(line_start(text "."))
      fresh = 0
      continue
    }
    if (l ~ /^- /) { emit(".IP \\(bu 2"); emit(line_start(inline(substr(l, 3)))); item = 1; fresh = 0; continue }
    if (item && l ~ /^  /) { sub(/^ +/, "", l); emit(line_start(inline(l))); continue }
    if (nh > 0) fail("text right after a table in \"" name "\": leave a blank line")
    emit(line_start(inline(l)))
    fresh = 0
  }
  if (incode) fail("unclosed code block in \"" name "\"")
  sub(/\n\.PP\n$/, "\n", page)
  return page
}

# A program's -h list: "  -name string" (or a bare switch), its text on the next line after a tab,
# or on the same line after a tab for one-letter switches.
function usage(    i, l, name, arg, text, out, p) {
  out = ""
  for (i = 1; i <= nu; i++) {
    l = us[i]
    if (l !~ /^  -/) continue
    sub(/^  -/, "", l)
    text = ""
    if ((p = index(l, "\t")) > 0) { text = substr(l, p + 1); l = substr(l, 1, p - 1) }
    else if (i < nu && us[i + 1] ~ /^    \t/) { text = us[i + 1]; sub(/^    \t/, "", text); i++ }
    sub(/ +$/, "", l)
    name = l; arg = ""
    if ((p = index(l, " ")) > 0) { name = substr(l, 1, p - 1); arg = substr(l, p + 1) }
    gsub(/-/, "\\-", name)
    out = out ".TP\n\\fB\\-" name "\\fR" (arg == "" ? "" : " \\fI" arg "\\fR") "\n" line_start(esc(text)) "\n"
  }
  if (out == "") fail("no option in the usage text")
  return out
}

FILENAME == ARGV[1] {
  md[++nmd] = $0
  if ($0 ~ /^```/) fenced = !fenced
  if (!fenced && $0 ~ /^#+ /) {
    if (heading != "") stop[heading] = nmd - 1
    heading = $0; sub(/^#+ +/, "", heading); start[heading] = nmd + 1
  }
  next
}
FILENAME == ARGV[2] { tpl[++ntpl] = $0; next }
{ us[++nu] = $0 }

END {
  if (failed) exit 1
  if (heading != "") stop[heading] = nmd
  for (t = 1; t <= ntpl; t++) {
    l = tpl[t]
    if (l ~ /^@README .*@$/) { name = substr(l, 9, length(l) - 9); printf "%s", section(name); continue }
    if (l == "@USAGE@") { printf "%s", usage(); continue }
    gsub(/@VERSION@/, version, l)
    gsub(/@DATE@/, date, l)
    print l
  }
}
