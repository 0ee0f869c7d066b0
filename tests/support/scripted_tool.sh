#!/bin/sh
# A stand-in for quorelwatch that plays a script, one line for each request it reads, across
# every start of it: SCRIPT holds the lines, POSITION the number of the next one (it is created
# at the first start). A line is one of
#   ok INPUT OUTPUT TOPOLOGY EPOCH   a complete reply (INPUT, OUTPUT: active or inactive;
#                                    TOPOLOGY, EPOCH: one letter, repeated 64 times; EPOCH "-"
#                                    for none)
#   unknown | unsupported            an incomplete reply
#   end                              exits with status 0 without answering
#   stall                            stops answering (until it is killed)
#   garbage                          answers a line that is no reply
#   child                            leaves a child of its own holding its output, and exits 3
#   killed                           kills itself with SIGKILL
#   partial                          writes the start of a reply, then exits 0
#   long                             writes 5,000 bytes with no line feed, then stops answering
#   fds                              adds the number of its parent's descriptors to POSITION.fds
#                                    (on Linux), and answers "unknown"
# and past the script's end every request is answered "unknown". A tool whose input ends writes
# "eof" into POSITION.eof before it exits.
script=$1
position=$2
# An incomplete reply to request $seq, whose health is $1.
incomplete() {
  printf '{"v":1,"seq":%s,"health":"%s","input":"unknown","output":"unknown","topology":"","processEpoch":""}\n' \
    "$seq" "$1"
}
[ -f "$position" ] || echo 1 > "$position"
while read -r seq; do
  n=$(cat "$position")
  echo $((n + 1)) > "$position"
  line=$(sed -n "${n}p" "$script")
  # shellcheck disable=SC2086 # the line's words are the arguments
  set -- ${line:-unknown}
  case $1 in
    ok)
      topology=$(printf "%064d" 0 | tr 0 "$4")
      if [ "$5" = - ]; then epoch=; else epoch=$(printf "%064d" 0 | tr 0 "$5"); fi
      printf '{"v":1,"seq":%s,"health":"ok","input":"%s","output":"%s","topology":"%s","processEpoch":"%s"}\n' \
        "$seq" "$2" "$3" "$topology" "$epoch" ;;
    fds)
      ls "/proc/$PPID/fd" > "$position.ls"
      wc -l < "$position.ls" | tr -d ' ' >> "$position.fds"
      incomplete unknown ;;
    unknown|unsupported) incomplete "$1" ;;
    end) exit 0 ;;
    stall) exec sleep 600 ;;
    garbage) echo garbage ;;
    child) sleep 600 & exit 3 ;;
    killed) kill -9 $$ ;;
    partial) printf '{"v":1,"seq":' ; exit 0 ;;
    long) printf "%05000d" 0; exec sleep 600 ;;
  esac
done
echo eof >> "$position.eof"
