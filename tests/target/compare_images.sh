#!/bin/sh
# compare_images.sh HOST_DIR TARGET_DIR: the byte images that the unit tests of the host
# build and of the target build kept must be the same files with the same bytes.
host=$1 target=$2
if [ ! -d "$host" ]; then
  echo "no images of a host build in $host: run the host build's unit tests first"
  exit 77
fi
if [ ! -d "$target" ]; then
  echo "the unit tests of this build kept no images in $target"
  exit 1
fi
status=0
for f in $( { (cd "$host" && find . -type f); (cd "$target" && find . -type f); } | sort -u); do
  if [ ! -f "$host/$f" ] || [ ! -f "$target/$f" ]; then
    echo "$f: kept by one build only"
    status=1
  elif ! cmp "$host/$f" "$target/$f"; then
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(cd "$target" && find . -type f | wc -l) images identical"
exit $status
