#!/usr/bin/env bash
# Writes the manual page ferrolux-agent(1) (roff, uncompressed) from the agent's usage listing
# (`ferrolux-agent -h`: the options, their kinds and usage texts) and the option table of the
# README (the environment variable and the default of each option). The defaults of the listing
# depend on the machine it runs on (host name, home folder), so the README's are used.
# Usage: packaging/manpage.sh AGENT-BINARY README.md VERSION OUT
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 AGENT-BINARY README.md VERSION OUT" >&2; exit 2; }
bin=$1 readme=$2 version=$3 out=$4

# The listing goes to standard error; -h exits 0. No FERROLUX_* variable of the caller leaks in.
listing=$(env -i PATH=/usr/bin:/bin HOME=/nonexistent "$bin" -h 2>&1)
grep -q '^Usage of ' <<<"$listing" || { echo "manpage.sh: no usage listing from $bin -h" >&2; exit 1; }

# Fields are joined by the unit separator, which, unlike a tab, keeps empty fields apart for read.
us=$'\x1f'
# "| `-url` | `FERROLUX_URL` | `http://localhost:4100` |" -> "url US FERROLUX_URL US `http://...`".
table=$(awk -F'|' -v us="$us" '
  /^\| *`-[a-z-]+` *\|/ {
    for (i = 2; i <= 4; i++) { gsub(/^ +| +$/, "", $i) }
    opt = $2; gsub(/`/, "", opt); sub(/^-/, "", opt)
    envv = $3; gsub(/`/, "", envv)
    print opt us envv us $4
  }' "$readme")
[ -n "$table" ] || { echo "manpage.sh: no option table in $readme" >&2; exit 1; }

# roff: a backslash and a leading dot or quote are special; `x` in the README becomes bold.
roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e 's/`\([^`]*\)`/\\fB\1\\fR/g' -e "s/^\([.']\)/\\\\\&\1/"; }

{
  echo ".TH FERROLUX\\-AGENT 1 \"\" \"ferrolux-agent $version\" \"User Commands\""
  echo ".SH NAME"
  echo "ferrolux\\-agent \\- the Ferrolux build agent"
  echo ".SH SYNOPSIS"
  echo ".B ferrolux\\-agent"
  echo "[\\fB\\-option\\fR \\fIvalue\\fR ...]"
  echo ".SH DESCRIPTION"
  echo "The build agent of the Ferrolux CI/CD service. It registers with the service's control plane"
  echo "over HTTP(S) and JSON, heartbeats, claims jobs, checks the repository out with git, runs each"
  echo "step in a throw-away docker container or in the host shell, streams masked build logs, keeps a"
  echo "per-pipeline cache, uploads artifacts, can deploy over ssh, and reports the outcome. It runs one"
  echo "job at a time until it is stopped; its log goes to standard error."
  echo ".PP"
  echo "The first start registers with the one-time registration token and saves the agent token in"
  echo "the state folder (\\fBagent.token\\fR, owner-only); later starts need no registration token."
  echo "Plain \\fBhttp://\\fR is accepted only for localhost, 127.0.0.1 and [::1]."
  echo ".SH OPTIONS"
  echo "Every option takes a value, given as \\fB\\-option value\\fR or \\fB\\-option=value\\fR (one or two"
  echo "dashes). An option wins over its environment variable, an environment variable that is set and"
  echo "not empty over the default."
  # Entries of the listing: "  -name kind" then "    <TAB>usage text (default ...)".
  awk -v us="$us" '
       NR > 1 && /^  -/ { split($0, a, " "); name = substr(a[1], 2); kind = a[2]; next }
       NR > 1 && /^    \t/ { text = $0; sub(/^    \t/, "", text); sub(/ \(default .*\)$/, "", text);
                             print name us kind us text }' <<<"$listing" |
  while IFS=$us read -r name kind text; do
    envv= def=
    while IFS=$us read -r opt e d; do
      if [ "$opt" = "$name" ]; then envv=$e def=$d; fi
    done <<<"$table"
    echo ".TP"
    echo "\\fB\\-$name\\fR \\fI$kind\\fR" | sed 's/-\([a-z]\)/\\-\1/g; s/\\\\-/\\-/g'
    line="$text."
    [ -z "$envv" ] || line="$line Environment: \`$envv\`."
    [ -z "$def" ] || line="$line Default: $def."
    roff <<<"$line"
  done
  echo ".TP"
  echo "\\fB\\-h\\fR, \\fB\\-help\\fR"
  echo "Print the usage listing, with the defaults in effect, and exit."
  echo ".SH ENVIRONMENT"
  echo "Besides the variables named above, the standard proxy variables (\\fBHTTPS_PROXY\\fR,"
  echo "\\fBNO_PROXY\\fR, ...) apply to the control plane's connections, and \\fBDOCKER_HOST\\fR to the"
  echo "docker executor."
  echo ".SH FILES"
  echo ".TP"
  echo ".I /etc/ferrolux\\-agent/agent.env"
  echo "The settings of \\fBferrolux\\-agent.service\\fR (\\fINAME\\fB.env\\fR for the instance"
  echo "\\fBferrolux\\-agent@\\fINAME\\fB.service\\fR), read by systemd."
  echo ".TP"
  echo ".I /var/lib/ferrolux\\-agent"
  echo "The state folder of the service and the home of the \\fBferrolux\\fR user: \\fBagent.token\\fR,"
  echo "the job work folders under \\fBwork\\fR, the pipeline caches under \\fBcache\\fR, the known-hosts"
  echo "files; \\fI/var/lib/ferrolux\\-agent/NAME\\fR for an instance."
  echo ".SH EXIT STATUS"
  echo "0 after \\fB\\-h\\fR, 2 after an option error, 1 after a fatal stop at start-up (its reason is"
  echo "the last line of the log)."
  echo ".SH SEE ALSO"
  echo "\\fBsystemctl\\fR(1), \\fBjournalctl\\fR(1), \\fBdocker\\fR(1), \\fBgit\\fR(1)"
} > "$out"
