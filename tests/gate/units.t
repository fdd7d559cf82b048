#!/usr/bin/perl
# The gate's word splitter, name rule, path and option checks, case by case
# and in-process: the gate is loaded as a library (it runs main only when
# started as a program), and a refusal becomes an exception here.
#   perl units.t SERVERDIR
package GateTest;    # Test::More's names stay apart from the gate's, which live in main
use strict;
use warnings;
use Cwd qw(abs_path);
use File::Temp qw(tempdir);
use Test::More;

my $server = shift @ARGV or die "usage: $0 SERVERDIR\n";
$server = abs_path($server);
{
    package main;
    local $0 = "$server/dunfeld_gate";    # the gate finds dunfeld_lib beside itself
    require "$server/dunfeld_gate";
}
{
    no warnings qw(redefine once);
    *main::refuse = sub { die "refused: $_[0]\n" };
    *main::fail = sub { die "failed: $_[0]\n" };
}

sub outcome {    # the result of a check, or the refusal's text
    my ($code) = @_;
    my @r = eval { $code->() };
    return $@ ? $@ =~ s/\n$//r : \@r;
}

# ---- words ---------------------------------------------------------------
my $OP = "\0";
my @split = (
    ['rsync --server -vl . backup/pc1/current/', ['rsync', '--server', '-vl', '.', 'backup/pc1/current/']],
    ["a  'b c'\td", ['a', 'b c', 'd']],
    ["x'y'z \\ a\\b", ['xyz', ' ab']],
    ["''", ['']],
    ['a&&b', ['a', "${OP}&&", 'b']],
    ["echo 'sent 1 bytes' > rsync.stat", ['echo', 'sent 1 bytes', "${OP}>", 'rsync.stat']],
    ["'a;b' '\$x'", ['a;b', '$x']],
    ['a # b', 'refused: the shell character #'],
    ['a#b', ['a#b']],
    ['a;b', 'refused: the shell character ;'],
    ['a & b', 'refused: the shell character &'],
    ['a || b', 'refused: the shell character |'],
    ['a < b', 'refused: the shell character <'],
    ['$(x)', 'refused: the shell character $'],
    ['`x`', 'refused: the shell character `'],
    ['"x"', 'refused: the shell character "'],
    ["a 'b", 'refused: an unclosed quote'],
    ['a\\', 'refused: a backslash at the end'],
    ["a\nb", 'refused: a control character or line break in the command'],
    ["a\x7fb", 'refused: a control character or line break in the command'],
);
for my $c (@split) {
    is_deeply(outcome(sub { main::splitwords($c->[0]) }), $c->[1], "splitwords: " . ($c->[0] =~ s/\n/\\n/r));
}

# ---- names ---------------------------------------------------------------
my $rule = main::clientrule();
for my $good (qw(pc1 PC-1 a_b a.b.c 1 x-y.example)) {
    ok(main::clientnameok($good, $rule), "client name $good");
}
for my $bad ('', '.', '..', 'a..b', '.a', 'a.', '-a', 'a/b', 'a b', "a\n", "a\nb", 'ä', 'a*') {
    ok(!main::clientnameok($bad, $rule), 'not a client name: ' . ($bad =~ s/\n/\\n/gr));
}
for my $c (['fileindex:.', 1], ['fileindex:..', 1], ['fileindex:', 0], ['fileindex:...', 0], ['fileindex:.x', 0]) {
    is(main::dotindex($c->[0]) ? 1 : 0, $c->[1], "dot index $c->[0]");
}

# ---- paths ---------------------------------------------------------------
my $home = tempdir(CLEANUP => 1);
mkdir "$home/backup" or die;
chdir $home or die;
@ARGV = ('pc1');
main::setup();
my @paths = (
    ['backup/pc1/current/x', ['current', 'x']],
    ['./backup//pc1/current/x/', ['current', 'x']],
    ["$home/backup/pc1/latest/a b", ['latest', 'a b']],
    ['backup/pc1', []],
    ['backup/pc1/current/../../pc2', []],
    ['backup/pc1/current/./x', []],
    ['backup/pc2/current/x', []],
    ['backup/pc10/current/x', []],
    ['/etc/passwd', []],
);
for my $c (@paths) {
    is_deeply([main::clientpath($c->[0])], $c->[1], "clientpath $c->[0]");
}
for my $c (['rsync.stat', 1], ['backup/pc1/rsync.stat', 1], ["$home/backup/pc1/rsync.stat", 1],
           ['backup/pc2/rsync.stat', 0], ['backup/pc1/current/rsync.stat', 0], ['.ssh/rsync.stat', 0]) {
    is(main::isstatfile($c->[0]) ? 1 : 0, $c->[1], "byte count file $c->[0]");
}
for my $c (['../../latest/x/', ['current', 'x'], ['latest', 'x']], ['../latest', ['current'], ['latest']],
           ['../../../pc2/latest', ['current', 'x'], []], ['/etc', ['current'], []], ['', ['current'], []]) {
    is_deeply([main::linkdestparts($c->[0], @{$c->[1]})], $c->[2], "--link-dest $c->[0] from @{$c->[1]}");
}

# ---- rsync options -------------------------------------------------------
my $dests = [['current', 'x']];
my @options = (
    [['-vlHogtprze.iLsfxCIvu'], 1], [['-e.iLsfxCIvu'], 1], [['--delete'], 1], [['--numeric-ids'], 1],
    [['--chmod=F000'], 1], [['--timeout=1800'], 1], [['--bwlimit=1.5M'], 1], [['--log-format=%i%I'], 1],
    [['-vlKtr'], 'refused: the rsync option -K'], [['-vlLtr'], 'refused: the rsync option -L'],
    [['-s'], 'refused: the rsync option -s'], [['-b'], 'refused: the rsync option -b'],
    [['--inplace'], 'refused: the rsync option --inplace'], [['--append'], 'refused: the rsync option --append'],
    [['--append-verify'], 'refused: the rsync option --append-verify'],
    [['--delete=x'], 'refused: the rsync option --delete'], [['--timeout=1;x'], 'refused: the rsync option --timeout'],
    [['--log-file=/tmp/x'], 'refused: the rsync option --log-file'],
    [['--temp-dir=/tmp'], 'refused: the rsync option --temp-dir'],
    [['--link-dest'], 'refused: --link-dest without a directory'],
    [['--link-dest', '../../../pc2/latest/x/'], 'refused: --link-dest ../../../pc2/latest/x/: not a snapshot of pc1'],
    [['-M--log-file=x'], 'refused: the rsync argument -M--log-file=x'],
);
for my $c (@options) {
    my $got = outcome(sub { main::serveroption(0, $dests, @{$c->[0]}) });
    is_deeply($got, ref $c->[1] ? $c->[1] : (length $c->[1] > 1 ? $c->[1] : [$c->[1]]), "option @{$c->[0]}");
}
is(outcome(sub { main::serveroption(1, [], '--link-dest=../x') }), 'refused: --link-dest when sending', 'no references when sending');

# ---- the listing of snapshots/ ---------------------------------------------
mkdir "$home/backup/pc1" or die;
mkdir "$home/backup/pc1/snapshots" or die;
my @listings = (
    [[['-de.LsfxCIvu', '--list-only'], 'backup/pc1/snapshots/'], 1],
    [[['--list-only', '--timeout=60'], "$home/backup/pc1/snapshots/"], 1],
    [[['-de.LsfxCIvu'], 'backup/pc1/snapshots/'], 0],                    # a transfer, not a listing
    [[['-de.LsfxCIvu', '--list-only'], 'backup/pc1/snapshots'], 0],      # the directory itself
    [[['-de.LsfxCIvu', '--list-only'], 'backup/pc1/snapshots/x/'], 0],   # a snapshot: insnapshot decides
    [[['-de.LsfxCIvu', '--list-only'], 'backup/pc2/snapshots/'], 0],
    [[['-de.LsfxCIvu', '--list-only'], 'backup/pc1/snapshots/', 'backup/pc1/latest/'], 0],
    [[['-re.iLsfxCIvu', '--list-only'], 'backup/pc1/snapshots/'], 'refused: a listing of snapshots/ that recurses'],
    [[['-dr', '--list-only'], 'backup/pc1/snapshots/'], 'refused: a listing of snapshots/ that recurses'],
    [[['-dL', '--list-only'], 'backup/pc1/snapshots/'], 'refused: the rsync option -L'],
    [[['--list-only', '--log-file=/tmp/x'], 'backup/pc1/snapshots/'], 'refused: the rsync option --log-file'],
);
for my $c (@listings) {
    my ($options, @p) = @{$c->[0]};
    my $got = outcome(sub { main::snapshotslisting($options, @p) ? 1 : 0 });
    is_deeply($got, ref $c->[1] ? $c->[1] : (length $c->[1] > 1 ? $c->[1] : [$c->[1]]), "listing @$options @p");
}
rmdir "$home/backup/pc1/snapshots" or die;
symlink '/etc', "$home/backup/pc1/snapshots" or die;
is(outcome(sub { main::snapshotslisting(['--list-only'], 'backup/pc1/snapshots/') }),
   'failed: there are no snapshots of pc1', 'no listing through a link');

done_testing();
