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
# shellcheck disable=SC2016
roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e 's/`\([^`]*\)`/\\fB\1\\fR/g' -e "s/^\([.']\)/\\\\\&\1/"; }

{
  sed "s/@VERSION@/$version/" <<'ROFF'
.TH FERROLUX\-AGENT 1 "" "ferrolux-agent @VERSION@" "User Commands"
.SH NAME
ferrolux\-agent \- the Ferrolux build agent
.SH SYNOPSIS
.B ferrolux\-agent
[\fB\-option\fR \fIvalue\fR ...]
.SH DESCRIPTION
The build agent of the Ferrolux CI/CD service. It registers with the service's control plane
over HTTP(S) and JSON, heartbeats, claims jobs, checks the repository out with git, runs each
step in a throw-away docker container or in the host shell, streams masked build logs, keeps a
per-pipeline cache, uploads artifacts, can deploy over ssh, and reports the outcome. It runs one
job at a time until it is stopped; its log goes to standard error.
.PP
The first start registers with the one-time registration token and saves the agent token in
the state folder (\fBagent.token\fR, owner-only); later starts need no registration token.
Plain \fBhttp://\fR is accepted only for localhost, 127.0.0.1 and [::1].
.SH OPTIONS
Every option but the switches takes a value, given as \fB\-option value\fR or
\fB\-option=value\fR (one or two dashes); a switch alone means true, \fB\-option=false\fR turns
it off. An option wins over its environment variable, an environment variable that is set and
not empty over the default.
ROFF
  # Entries of the listing: "  -name kind" then "    <TAB>usage text (default ...)".
  awk -v us="$us" '
       NR > 1 && /^  -/ { split($0, a, " "); name = substr(a[1], 2); kind = a[2]; next }
       NR > 1 && /^    \t/ { text = $0; sub(/^    \t/, "", text); sub(/ \(default .*\)$/, "", text);
                             print name us kind us text }' <<<"$listing" |
  while IFS=$us read -r name kind text; do
    envv='' def=''
    while IFS=$us read -r opt e d; do
      if [ "$opt" = "$name" ]; then envv=$e def=$d; fi
    done <<<"$table"
    echo ".TP"
    if [ -n "$kind" ]; then
      printf '\\fB\\-%s\\fR \\fI%s\\fR\n' "${name//-/\\-}" "$kind"
    else
      printf '\\fB\\-%s\\fR\n' "${name//-/\\-}"
    fi
    line="$text."
    [ -z "$envv" ] || line="$line Environment: \`$envv\`."
    [ -z "$def" ] || line="$line Default: $def."
    roff <<<"$line"
  done
  cat <<'ROFF'
.TP
\fB\-h\fR, \fB\-help\fR
Print the usage listing, with the defaults in effect, and exit.
.SH ENVIRONMENT
Besides the variables named above, the standard proxy variables (\fBHTTPS_PROXY\fR,
\fBNO_PROXY\fR, ...) apply to the control plane's connections, and \fBDOCKER_HOST\fR to the
docker executor.
.SH FILES
.TP
.I /etc/ferrolux\-agent/agent.env
The settings of \fBferrolux\-agent.service\fR (\fINAME\fB.env\fR for the instance
\fBferrolux\-agent@\fINAME\fB.service\fR), read by systemd.
.TP
.I /var/lib/ferrolux\-agent
The state folder of the service and the home of the \fBferrolux\fR user: \fBagent.token\fR,
the job work folders under \fBwork\fR, the pipeline caches under \fBcache\fR, the known-hosts
files; \fI/var/lib/ferrolux\-agent/NAME\fR for an instance.
.SH EXIT STATUS
0 after \fB\-h\fR or \fB\-version\fR, after a stop or a drain (SIGQUIT) and after the job of
\fB\-once\fR; 2 after an option error; 1 after a fatal stop at start-up (its reason is the last
line of the log) or a stop that was not done within its bound.
.SH SEE ALSO
\fBsystemctl\fR(1), \fBjournalctl\fR(1), \fBdocker\fR(1), \fBgit\fR(1)
ROFF
} > "$out"
