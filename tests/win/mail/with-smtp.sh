#!/bin/sh
# with-smtp.sh SMTP_SERVER_PY COMMAND...: runs COMMAND (the Windows mail
# tests under Wine) while a real SMTP server (aiosmtpd, tests/e2e/
# smtp_server.py) listens on 127.0.0.1 and offers STARTTLS with a throwaway
# certificate for localhost from a throwaway CA. COMMAND finds it in
# QUELMERE_TEST_SMTP (127.0.0.1:PORT), the mails it accepted in
# QUELMERE_TEST_SMTP_OUT and the CA in QUELMERE_TEST_SMTP_CA.
set -eu
server=$1
shift
work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# A CA of its own, and a certificate from it that names localhost only.
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $ec -days 2 -subj "/CN=quelmere test CA" -addext basicConstraints=critical,CA:TRUE \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req $ec -subj /CN=localhost -keyout "$work/key.pem" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null
cat "$work/server.pem" "$work/ca.pem" >"$work/cert.pem"  # the server sends its chain
mkdir "$work/out"
/usr/bin/python3 "$server" --port-file "$work/port" --out "$work/out" --cert "$work/cert.pem" --key "$work/key.pem" \
    >"$work/log" 2>&1 &
pid=$!
i=0
while [ ! -e "$work/port" ]; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "the SMTP server did not start:" >&2
        cat "$work/log" >&2
        exit 1
    fi
    sleep 0.1
done
# Wine names the Linux root Z:; a path from the root alone means the program's own root.
QUELMERE_TEST_SMTP=127.0.0.1:$(cat "$work/port") QUELMERE_TEST_SMTP_OUT=Z:$work/out QUELMERE_TEST_SMTP_CA=Z:$work/ca.pem "$@"
