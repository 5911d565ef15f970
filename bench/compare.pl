# Perl's core MIME::Base64 and MIME::QuotedPrint (XS) on the inputs that
# bench/run.lua --data DIR wrote: perl bench/compare.pl DIR [RUNS].
#
# Same cases as run.lua's one-call columns (1 MiB and 16 MiB of input), with
# distinct inputs as there (16 slices of the data, a rotation of it per run),
# fastest of RUNS (default 5) by process CPU time, MB/s of input.
# Rows go to bench/out/perl.csv and stdout.
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Path qw(make_path);
use Cwd qw(abs_path);
use MIME::Base64 qw(encode_base64 decode_base64);
use MIME::QuotedPrint qw(encode_qp decode_qp);
use Time::HiRes qw(clock_gettime CLOCK_PROCESS_CPUTIME_ID);

my ($datadir, $runs) = @ARGV;
die "usage: perl $0 DATADIR [RUNS]\n" unless defined $datadir;
$runs ||= 5;

sub slurp {
  my $path = "$datadir/" . shift;
  open(my $fh, '<:raw', $path) or die "$path: $!\n";
  local $/;
  return scalar <$fh>;
}

my $binary = slurp('binary.bin');
my $b64_mail = slurp('base64.txt');
my $text = slurp('text.txt');
my $qp_mail = slurp('qp.txt');
my $large = length $binary;
my $small = int($large / 16);
my $MiB = 1024 * 1024;

# A codec that does not give the data back is not worth timing.
die "MIME::Base64 round trip failed\n" unless decode_base64($b64_mail) eq $binary;
die "MIME::QuotedPrint round trip failed\n" unless decode_qp(encode_qp($text, "\r\n")) eq $text;

# Run $r's inputs: $count distinct pieces of $size bytes of the data rotated
# to a distinct start, text cut after a line end, as run.lua cuts.
sub pieces {
  my ($data, $r, $size, $count, $lines) = @_;
  my $len = length $data;
  my $at = int($r * $len / ($runs + 1));
  if ($lines && $at) {
    my $nl = index($data, "\n", $at);
    $at = $nl + 1 if $nl >= 0;
  }
  my $d = substr($data, $at) . substr($data, 0, $at);
  my ($start, @out) = (0);
  for (1 .. $count) {
    my $end = $start + $size;
    $end = $len if $end > $len;
    if ($lines && $end < $len) {
      my $nl = rindex($d, "\n", $end - 1);
      $end = $nl + 1 if $nl >= $start;
    }
    push @out, substr($d, $start, $end - $start);
    $start = $end;
  }
  return @out;
}

sub best {
  my ($fn, $data, $size, $count, $lines) = @_;
  my ($fastest, $bytes) = (9e9, 0);
  for my $r (0 .. $runs - 1) {
    my @in = pieces($data, $r, $size, $count, $lines);
    $bytes = 0;
    $bytes += length $_ for @in;
    my $t0 = clock_gettime(CLOCK_PROCESS_CPUTIME_ID);
    $fn->($_) for @in;
    my $t = clock_gettime(CLOCK_PROCESS_CPUTIME_ID) - $t0;
    $fastest = $t if $t < $fastest;
  }
  return ($fastest, $bytes);
}

my $host = sprintf('perl%vd', $^V);
$host =~ s/^(perl\d+\.\d+).*/$1/;
my @ops = (
  ['b64', $binary, sub { encode_base64($_[0], '') }],
  ['unb64', $b64_mail, sub { decode_base64($_[0]) }],
  # Text mode, with CRLF written for each line end and lines broken at 76
  # columns; it takes LF as the line end, so each CR costs it an =0D.
  ['qp+qpwrp', $text, sub { encode_qp($_[0], "\r\n") }],
  ['unqp', $qp_mail, sub { decode_qp($_[0]) }],
);

my $outdir = dirname(abs_path($0)) . '/out';
make_path($outdir);
open(my $csv, '>', "$outdir/perl.csv") or die "$!\n";
print $csv "host,filter,case,bytes,chunk,runs,best_seconds,mbps\n";
print "$host, fastest of $runs, MB/s of input\n";
for my $op (@ops) {
  my ($name, $data, $fn) = @$op;
  my @row;
  for my $c (["call " . ($small / $MiB) . " MiB", $small, int($large / $small)],
             ["call " . ($large / $MiB) . " MiB", $large, 1]) {
    my ($case, $size, $count) = @$c;
    my ($t, $bytes) = best($fn, $data, $size, $count, $name ne 'b64');
    my $mbps = $t > 0 ? $bytes / $t / 1e6 : 0;
    printf $csv "%s,%s,%s,%d,0,%d,%.6f,%.1f\n", $host, $name, $case, $bytes, $runs, $t, $mbps;
    push @row, sprintf('%s %9.1f', $case, $mbps);
  }
  printf "%-10s%s\n", $name, join('   ', @row);
}
close $csv;
