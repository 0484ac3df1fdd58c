# Guest instructions executed, from qemu-user's log with -d in_asm,exec,nochain: each
# translated block's instructions are counted at its translation ("IN:" and its lines),
# each execution of a block ("Trace") adds them. Prints the total.
function key(h) { sub(/^0x/, "", h); sub(/^0+/, "", h); return tolower(h) }
/^IN:/ { inblock = 1; first = ""; n = 0; next }
inblock && /^0x[0-9a-fA-F]+:/ { if (first == "") first = key(substr($1, 1, length($1) - 1)); n++; next }
inblock && !/^0x/ { if (first != "") size[first] = n; inblock = 0 }
/^Trace / {
  s = $0; sub(/^[^[]*\[/, "", s); split(s, f, "/"); total += size[key(f[2])]
}
END { if (first != "" && inblock) size[first] = n; printf "%.0f\n", total }
