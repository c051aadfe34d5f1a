#!/usr/bin/env bash
# A loopback slapd for the tests, with its own configuration under DIR.
#   test-slapd.sh start DIR   ldap://127.0.0.1:<free port> (in DIR/uri), suffix
#                             dc=orvex,dc=test, users under ou=people, StartTLS
#                             with a throw-away CA (DIR/ca.pem; DIR/other-ca.pem
#                             signed nothing); requests logged to DIR/slapd.log
#   test-slapd.sh stop DIR    stops the slapd that 'start' recorded, only it
set -euo pipefail
cmd=$1
dir=$2

name=test-slapd
source "$(dirname "$0")/test-service-lib.sh"

case "$cmd" in
stop)
  stop
  ;;
start)
  stop
  rm -rf "$dir"
  mkdir -p "$dir/db"
  port=$(free_port)
  host=$(hostname)
  (
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj "/CN=Orvex Test CA"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 \
      -subj "/CN=Orvex Other CA"
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
    printf "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:%s\n" "$host" > san.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -out server.pem -days 2 -extfile san.ext
  ) > "$dir/setup.out" 2>&1 || fail "certificates could not be made" "$dir/setup.out" "$dir/slapd.log"
  cat > "$dir/slapd.conf" <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $dir/slapd.pid
argsfile $dir/slapd.args
TLSCACertificateFile $dir/ca.pem
TLSCertificateFile $dir/server.pem
TLSCertificateKeyFile $dir/server.key
database mdb
maxsize 10485760
suffix "dc=orvex,dc=test"
rootdn "cn=admin,dc=orvex,dc=test"
rootpw orvex-admin-pw
directory $dir/db
EOF
  cat > "$dir/data.ldif" <<'EOF'
dn: dc=orvex,dc=test
objectClass: dcObject
objectClass: organization
dc: orvex
o: Orvex Test

dn: ou=people,dc=orvex,dc=test
objectClass: organizationalUnit
ou: people

dn: uid=alice,ou=people,dc=orvex,dc=test
objectClass: inetOrgPerson
uid: alice
cn: Alice
sn: Test
userPassword: alice-pw

dn: uid=a\,b\+c,ou=people,dc=orvex,dc=test
objectClass: inetOrgPerson
uid: a,b+c
cn: Special
sn: Test
userPassword: special-pw
EOF
  slapadd -f "$dir/slapd.conf" -l "$dir/data.ldif" >> "$dir/setup.out" 2>&1 \
    || fail "slapadd failed" "$dir/setup.out" "$dir/slapd.log"
  # In the foreground (-d), so the recorded pid is slapd's own.
  slapd -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/" -d stats > "$dir/slapd.log" 2>&1 &
  echo $! > "$dir/run.pid"
  wait_listening "$port" "ldap://127.0.0.1:$port" "$dir/setup.out" "$dir/slapd.log"
  echo "ldap://127.0.0.1:$port" > "$dir/uri"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
