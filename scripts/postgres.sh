#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, kept in one state folder: it listens on a free
# loopback port only, takes a random password, and runs as the unprivileged `postgres` user
# when started by root (PostgreSQL refuses to run as root).
#
#   bash scripts/postgres.sh start STATE_DIR    # prints the connection string (also in STATE_DIR/dsn)
#   bash scripts/postgres.sh restart STATE_DIR  # restarts the server; clients lose their connections
#   bash scripts/postgres.sh stop STATE_DIR     # stops the server and removes STATE_DIR
set -euo pipefail

die() { printf 'error: %s\n' "$*" >&2; exit 1; }

pg_bin() {
    local dir
    dir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
    [ -n "$dir" ] || die "PostgreSQL server programs not found (install the Debian package postgresql)"
    printf '%s\n' "$dir"
}

# Runs a server program as the cluster's owner, from inside the state folder.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        (cd "$STATE" && runuser -u postgres -- "$@")
    else
        (cd "$STATE" && "$@")
    fi
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start() {
    [ -d "$STATE" ] || die "state folder $STATE does not exist"
    [ "$(id -u)" -ne 0 ] || chown postgres: "$STATE"
    local password bin port
    password="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
    bin="$(pg_bin)"
    (umask 077 && printf '%s\n' "$password" >"$STATE/pwfile")
    [ "$(id -u)" -ne 0 ] || chown postgres: "$STATE/pwfile"
    as_owner "$bin/initdb" -D "$STATE/data" -U postgres -A scram-sha-256 --pwfile="$STATE/pwfile" \
        -E UTF8 --locale=C >"$STATE/initdb.log" 2>&1 || die "initdb failed, see $STATE/initdb.log"
    rm -f "$STATE/pwfile"
    # A port that is free now may be taken before the server binds it: try a few.
    for port in $(shuf -i 20000-60000 -n 20); do
        port_in_use "$port" && continue
        if as_owner "$bin/pg_ctl" -D "$STATE/data" -l "$STATE/server.log" -w -s start \
            -o "-c listen_addresses=127.0.0.1 -p $port -k $STATE -c fsync=off -c max_connections=200"; then
            (umask 077 && printf 'postgresql://postgres:%s@127.0.0.1:%s/postgres\n' "$password" "$port" | tee "$STATE/dsn")
            return 0
        fi
    done
    die "PostgreSQL did not start, see $STATE/server.log"
}

restart() {
    as_owner "$(pg_bin)/pg_ctl" -D "$STATE/data" -l "$STATE/server.log" -w -s -m fast restart >/dev/null
}

stop() {
    if [ -f "$STATE/data/postmaster.pid" ]; then
        as_owner "$(pg_bin)/pg_ctl" -D "$STATE/data" -w -s -m fast stop || true
    fi
    rm -rf "$STATE"
}

[ $# -eq 2 ] || die "usage: $0 start|restart|stop STATE_DIR"
STATE="$(cd "$2" 2>/dev/null && pwd)" || die "state folder $2 does not exist"
case "$1" in
    start) start ;;
    restart) restart ;;
    stop) stop ;;
    *) die "usage: $0 start|restart|stop STATE_DIR" ;;
esac
