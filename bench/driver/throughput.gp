# The throughput plot of relay_bench: clustered bars (median, whiskers min–max) for ptyrelay,
# socat and the raw channel, pipes on the left and the PTY on the right.
# Usage: gnuplot -e "datafile='throughput.dat'; outfile='throughput.png'" throughput.gp
if (!exists("datafile")) datafile = 'throughput.dat'
if (!exists("outfile")) outfile = 'throughput.png'
if (!exists("subtitle")) subtitle = ''

set terminal pngcairo size 1500,600 font "sans,11"
set output outfile
set datafile missing "-"
set style data histograms
set style histogram errorbars gap 1.5 lw 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by 20 right scale 0 nomirror
set grid ytics
set key top right
set yrange [0:*]
set ylabel "MB/s (median; whiskers: min–max)"

set multiplot layout 1,2 title "ptyrelay vs socat -b 65536 vs the bare channel".subtitle
set title "pipes (1 MiB)"
plot datafile index 0 using 2:3:4:xtic(1) title "ptyrelay" lc rgb "#1f77b4", \
     '' index 0 using 5:6:7 title "socat -b 65536" lc rgb "#ff7f0e", \
     '' index 0 using 8:9:10 title "raw channel" lc rgb "#8c8c8c"
set title "PTY, raw mode"
plot datafile index 1 using 2:3:4:xtic(1) title "ptyrelay" lc rgb "#1f77b4", \
     '' index 1 using 5:6:7 title "socat -b 65536" lc rgb "#ff7f0e", \
     '' index 1 using 8:9:10 title "raw channel" lc rgb "#8c8c8c"
unset multiplot
