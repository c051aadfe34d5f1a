#!/usr/bin/env bash
# A loopback MIT KDC for the tests, with its own configuration under DIR.
#   test-kdc.sh start DIR   realm ORVEX.TEST on 127.0.0.1:<free port>, the
#                           principals orvex/localhost and orvex/<host name>
#                           in DIR/orvex.keytab, renewable tickets, and
#                           norenew/localhost, whose tickets are not
#   test-kdc.sh stop DIR    stops the KDC that 'start' recorded, only it
# Tests use DIR/krb5.conf as KRB5_CONFIG; nothing outside DIR is touched.
set -euo pipefail
cmd=$1
dir=$2

name=test-kdc
source "$(dirname "$0")/test-service-lib.sh"

case "$cmd" in
stop)
  stop
  ;;
start)
  stop
  rm -rf "$dir"
  mkdir -p "$dir"
  port=$(free_port)
  host=$(hostname)
  cat > "$dir/krb5.conf" <<EOF
[libdefaults]
 default_realm = ORVEX.TEST
 dns_lookup_kdc = false
 dns_lookup_realm = false
 dns_canonicalize_hostname = false
 rdns = false
 udp_preference_limit = 1
[realms]
 ORVEX.TEST = {
  kdc = 127.0.0.1:$port
 }
EOF
  cat > "$dir/kdc.conf" <<EOF
[kdcdefaults]
 kdc_listen = 127.0.0.1:$port
 kdc_tcp_listen = 127.0.0.1:$port
[realms]
 ORVEX.TEST = {
  database_name = $dir/principal
  key_stash_file = $dir/stash
  acl_file = $dir/kadm5.acl
  max_life = 1d
  max_renewable_life = 7d
 }
[logging]
 kdc = FILE:$dir/kdc.log
EOF
  touch "$dir/kadm5.acl"
  export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
  kdb5_util create -s -r ORVEX.TEST -P orvex-master-key > "$dir/setup.out" 2>&1 \
    || fail "kdb5_util create failed" "$dir/setup.out" "$dir/kdc.log" "$dir/krb5kdc.out"
  q() { kadmin.local -r ORVEX.TEST -q "$1" >> "$dir/setup.out" 2>&1 || fail "kadmin.local '$1' failed" "$dir/setup.out" "$dir/kdc.log" "$dir/krb5kdc.out"; }
  q "modprinc -maxrenewlife 7d krbtgt/ORVEX.TEST@ORVEX.TEST"
  for p in orvex/localhost "orvex/$host"; do
    q "addprinc -randkey -maxrenewlife 7d $p"
    q "ktadd -k $dir/orvex.keytab $p"
  done
  # Its tickets cannot be renewed.
  q "addprinc -randkey -maxrenewlife 0 norenew/localhost"
  q "ktadd -k $dir/orvex.keytab norenew/localhost"
  krb5kdc -n -r ORVEX.TEST > "$dir/krb5kdc.out" 2>&1 &
  echo $! > "$dir/run.pid"
  wait_listening "$port" "127.0.0.1:$port" "$dir/setup.out" "$dir/kdc.log" "$dir/krb5kdc.out"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
