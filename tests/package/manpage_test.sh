#!/usr/bin/env bash
# The manual pages as an operator reads them (man -l), against what they must agree with: the
# README's option and exit-status tables, row by row and both ways, and the options each program
# itself lists for -h. man's own warnings (a broken roff line) fail too.
#   manpage_test.sh README TOVRA_PAGE TOVRA [DEVSERVER_PAGE DEVSERVER]
# -h is the only way the programs are run here: it ends before the agent's connectivity probe.
set -euo pipefail
readme=$1 page=$2 agent=$3 devpage=${4:-} devserver=${5:-}
work=$(mktemp -d /tmp/tovra-manpage.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# render PAGE OUT: the page as man shows it, wide enough that no entry's tag and text share a line
# by chance; a word hyphenated at a line's end (U+2010) is joined again.
render() {
  MANWIDTH=160 man --warnings -E UTF-8 -l "$1" 2>"$work/warnings" | col -bx >"$2"
  [ -s "$2" ] || fail "$1: man rendered nothing"
  if [ -s "$work/warnings" ]; then fail "$1: man warns: $(cat "$work/warnings")"; fi
}
# tags PAGE SECTION: the tags of that section's entries (.TP) in the page's source, as plain text.
tags() {
  awk -v s=".SH $2" '/^\.SH/ { on = ($0 == s); next } on && prev == ".TP" { print } { prev = $0 }' "$1" |
    sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g'
}
flat() { tr '\n\t' '  ' | sed -E 's/‐ +//g; s/ +/ /g'; }
# readme_rows HEADING: the rows of the first table under that README heading as "tag<TAB>text",
# backticks and bold marks dropped, the columns after the second joined the way the page joins them.
readme_rows() {
  awk -v h="## $1" '
    $0 == h { on = 1; next }
    on && /^#/ { exit }
    on && /^\|/ { if (++row <= 2) { if (row == 1) n = split($0, head, /\|/); next }
                  n = split($0, c, /\|/)
                  for (i = 2; i < n; i++) { gsub(/^ +| +$/, "", c[i]); gsub(/`|\*\*/, "", c[i]) }
                  text = c[3]
                  for (i = 4; i < n; i++) if (c[i] != "") {
                    hd = head[i]; gsub(/^ +| +$/, "", hd)
                    text = text ". " toupper(substr(hd, 1, 1)) substr(hd, 2) ": " c[i]
                  }
                  print c[2] "\t" text "." }
    on && !/^\|/ && row > 0 { exit }' "$readme"
}

render "$page" "$work/page.txt"
flat <"$work/page.txt" >"$work/page.flat"

# compare HEADING SECTION: the README table under HEADING and the page's SECTION list the same
# entries, and each entry's text is the page's text too.
compare() {
  local before=$failures
  readme_rows "$1" >"$work/rows"
  [ -s "$work/rows" ] || { fail "README: no table under \"## $1\""; return; }
  tags "$page" "$2" | sort >"$work/page-tags"
  cut -f1 "$work/rows" | sort >"$work/readme-tags"
  if ! diff -u "$work/readme-tags" "$work/page-tags" >"$work/diff"; then
    fail "\"## $1\" in the README and $2 in the page list other entries (- README, + page):
$(tail -n +3 "$work/diff")"
  fi
  local tag text
  while IFS=$'\t' read -r tag text; do
    grep -q -F -- "$tag $(printf '%s' "$text" | flat)" "$work/page.flat" ||
      fail "$2: the page does not say for $tag what the README says: $text"
  done <"$work/rows"
  if [ "$failures" -eq "$before" ]; then
    echo "ok: $2 of the page and \"## $1\" of the README: $(wc -l <"$work/rows") entries alike"
  fi
}
compare "Command line" OPTIONS
compare "Exit statuses" "EXIT STATUS"

# help_options PROGRAM: the option names a program lists for -h (on either stream).
help_options() { "$1" -h 2>&1 | sed -n 's/^  \(-[^ 	]*\).*/\1/p' | sort -u; }
# page_options PAGE: the option names of the page's OPTIONS entries ("-h, -help" gives two).
page_options() { tags "$1" OPTIONS | sed -E 's/ [A-Za-z]+$//; s/, /\n/g' | sort -u; }
check_help() {  # PROGRAM PAGE
  help_options "$1" >"$work/help"
  [ -s "$work/help" ] || { fail "$1 -h lists no option"; return; }
  page_options "$2" >"$work/page-options"
  local missing
  missing=$(comm -23 "$work/help" "$work/page-options" | tr '\n' ' ')
  if [ -n "$missing" ]; then fail "$(basename "$1") -h lists options its page lacks: $missing"; return; fi
  echo "ok: every option of $(basename "$1") -h ($(wc -l <"$work/help")) is on its page"
}
check_help "$agent" "$page"

if [ -n "$devpage" ]; then
  render "$devpage" "$work/devpage.txt"
  check_help "$devserver" "$devpage"
fi

[ "$failures" -eq 0 ] || { echo "manual pages: $failures failures" >&2; exit 1; }
echo "manual pages: all checks passed"
