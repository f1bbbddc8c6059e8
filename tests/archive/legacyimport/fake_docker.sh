#!/bin/sh
# Stands in for the docker CLI in the import tests. Its answers come from
# files in $FAKE_DOCKER_DIR: ps_out / ps_err (+ ps_rc), env_out / env_err
# (+ env_rc), and "socket", the local MariaDB server that "exec -i ... mysql"
# reaches. Every call's arguments go to argv.log, with whether MYSQL_PWD
# arrived in the CLI's environment.
dir="${FAKE_DOCKER_DIR:?}"
printf '%s\n' "$*" >> "$dir/argv.log"

answer() { # name
  [ -f "$dir/$1_err" ] && cat "$dir/$1_err" >&2
  [ -f "$dir/$1_out" ] && cat "$dir/$1_out"
  rc=0
  [ -f "$dir/$1_rc" ] && rc=$(cat "$dir/$1_rc")
  exit "$rc"
}

case "$1" in
  ps) answer ps ;;
  exec) shift ;;
  *) echo "fake docker: unknown command $1" >&2; exit 125 ;;
esac

interactive=0
pass_pwd=0
while [ $# -gt 0 ]; do
  case "$1" in
    -i) interactive=1; shift ;;
    -e) [ "$2" = "MYSQL_PWD" ] && pass_pwd=1; shift 2 ;;
    -*) echo "fake docker: unknown option $1" >&2; exit 125 ;;
    *) break ;;
  esac
done
container="$1"; shift
if [ "$1" = "env" ]; then answer env; fi
if [ "$interactive" = 1 ] && [ "$1" = "mysql" ]; then
  shift
  if [ -n "${MYSQL_PWD+x}" ]; then echo "MYSQL_PWD=set" >> "$dir/argv.log"; else echo "MYSQL_PWD=unset" >> "$dir/argv.log"; fi
  # Inside a container only the variables named by -e arrive.
  [ "$pass_pwd" = 1 ] || unset MYSQL_PWD
  exec mariadb --no-defaults --socket="$(cat "$dir/socket")" "$@"
fi
echo "fake docker: unexpected exec in $container: $*" >&2
exit 126
