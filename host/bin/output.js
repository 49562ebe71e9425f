'use strict';
// The output of the package's commands, a line at a time to stdout or stderr. A line that cannot
// be written (a closed pipe, `| head` that has ended, a full disk, a closed stream) is dropped:
// neither a command's status nor its work depends on whether it could print what it did. Node
// reports a failed write on its own streams as an 'error' event, at once or later (a pipe's
// EPIPE), which, unheard, would end the process with a stack trace and status 1, after the work
// it printed of.
for (const stream of [process.stdout, process.stderr]) stream.on('error', () => {});

const writer = (stream) => (line) => {
  if (stream.destroyed || !stream.writable) return;
  try {
    stream.write(`${line}\n`);
  } catch {
    // dropped, as above
  }
};

module.exports = { out: writer(process.stdout), err: writer(process.stderr) };
