#!/system/bin/sh
# Start script of the tovra service on Android: an example, NOT TESTED. Reads the signing key and the
# options from root-only files on /data (never from the world-readable .rc) and replaces itself with
# the agent, so that init's service process is the agent.
dir=/data/tovra
if [ -r "$dir/signing.key" ]; then
  TOVRA_SIGNING_KEY=$(cat "$dir/signing.key")
  export TOVRA_SIGNING_KEY
fi
opts="-w $dir -d $dir/cache -log-level info"
[ -r "$dir/options" ] && opts=$(cat "$dir/options")
# $opts is split into words on purpose: it is a list of options such as "-domain https://...".
exec /vendor/bin/tovra $opts
