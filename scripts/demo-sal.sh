#!/usr/bin/env bash
# Installs what is missing, builds the installer and the reference services
# and runs the classroom station demo from a prepared SAL stick in a sandbox
# system root.
exec bash "$(dirname "$0")/demo.sh" --sal "$@"
