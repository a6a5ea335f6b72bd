# The end-to-end plot of e2e_bench: clustered bars (median, whiskers min–max) for ptyrelay-host
# with ptyrelay, ssh -L, the socat pair and the raw channel, pipes on the left, the PTY right.
# Usage: gnuplot -e "datafile='e2e.dat'; outfile='e2e.png'" e2e.gp
if (!exists("datafile")) datafile = 'e2e.dat'
if (!exists("outfile")) outfile = 'e2e.png'

set terminal pngcairo size 1500,600 font "sans,11"
set output outfile
set datafile missing "-"
set style data histograms
set style histogram errorbars gap 1.5 lw 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics scale 0 nomirror
set grid ytics
set key top right
set yrange [0:*]
set ylabel "MB/s (median; whiskers: min–max)"

set multiplot layout 1,2 title "End to end: ptyrelay-host + ptyrelay vs ssh -L vs a socat pair vs the bare channel"
set title "pipes"
plot datafile index 0 using 2:3:4:xtic(1) title "ptyrelay-host + ptyrelay" lc rgb "#1f77b4", \
     '' index 0 using 5:6:7 title "ssh -L (aes128-gcm)" lc rgb "#2ca02c", \
     '' index 0 using 8:9:10 title "socat pair" lc rgb "#ff7f0e", \
     '' index 0 using 11:12:13 title "raw channel" lc rgb "#8c8c8c"
set title "PTY, raw mode (ssh -L has no PTY run)"
plot datafile index 1 using 2:3:4:xtic(1) title "ptyrelay-host + ptyrelay" lc rgb "#1f77b4", \
     '' index 1 using 5:6:7 title "ssh -L (aes128-gcm)" lc rgb "#2ca02c", \
     '' index 1 using 8:9:10 title "socat pair" lc rgb "#ff7f0e", \
     '' index 1 using 11:12:13 title "raw channel" lc rgb "#8c8c8c"
unset multiplot
