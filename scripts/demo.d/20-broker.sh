#!/usr/bin/env bash
# The broker's front: a refused request, then one command run in the sandbox
# with its result line, and a tool server whose streams the broker relays.
set -euo pipefail
B="$ORVIK_BUILD/src/sandbox_broker/orvik-sandbox-broker"
T="$ORVIK_DEMO_TMP/broker-front"
mkdir -p "$T/work" "$T/local"
export LOCALAPPDATA="$T/local"
frame() { printf '\x00\x00\x00\x02{}'; }

echo "A request whose environment carries a secret-looking value is refused:"
{ printf '{"protocol":"orvik-exec-sandbox/1","executable":"/usr/bin/true","arguments":[],"workingDirectory":"%s","allowedReadRoots":["%s"],"allowedWriteRoots":[],"environment":{"AUTH":"Bearer abc"},"credentialEnvironmentNames":[],"wallClockTimeoutMs":1000,"maxMemoryBytes":268435456,"maxProcesses":4,"maxOutputBytes":4096}\n' "$T/work" "$T/work"; frame; } |
  "$B" --exec-sandbox-v1 2>&1 || echo "  (exit code $?)"

if [ "$(id -u)" != 0 ]; then
  echo "Running a child needs root on Linux (ids of its own, namespaces, ACLs on folders); the rest is skipped."
  exit 0
fi
cat > "$T/work/tool" <<'SH'
#!/usr/bin/dash
case $1 in
count) printf 'one\ntwo\n'; printf 'caf\303\251 \001 \377\n'; echo "Error: ENOENT somewhere" >&2; exit 3 ;;
serve)
  echo "ORVIK-MCP-DIAG:STARTED" >&2
  while IFS= read -r line; do printf '{"reply":"%s"}\n' "$line"; done ;;
esac
SH
chmod 755 "$T/work/tool"

echo "One command in the sandbox, and its result line:"
{ printf '{"protocol":"orvik-exec-sandbox/1","executable":"%s","arguments":["count"],"workingDirectory":"%s","allowedReadRoots":["%s"],"allowedWriteRoots":[],"environment":{},"credentialEnvironmentNames":[],"wallClockTimeoutMs":5000,"maxMemoryBytes":268435456,"maxProcesses":4,"maxOutputBytes":4096}\n' "$T/work/tool" "$T/work" "$T/work"; frame; } |
  "$B" --exec-sandbox-v1 | sed 's/^/  /'

echo "A tool server: the ready line, then its replies; its standard error as status lines:"
{ printf '{"protocol":"orvik-mcp-broker/2","serverId":"demo","executable":"%s","arguments":["serve"],"environment":{},"allowedReadRoots":["%s"],"networkAllowlist":[],"credentialEnvironmentNames":[]}\n' "$T/work/tool" "$T/work"; frame; printf 'ping\npong\n'; } |
  "$B" --stdio-broker-v2 2>&1 | sed 's/^/  /'
echo "Grant ledger afterwards: $(cat "$T/local/Orvik/mcp-broker/grants/grants.json")"
