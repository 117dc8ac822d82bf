#!/usr/bin/env bash
echo "The sample game is not built yet." >&2
exit 1
