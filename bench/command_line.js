'use strict';
// The command line of a benchmark: positional arguments and `--name value` options.

const args = process.argv.slice(2);

// The arguments that are neither an option's name nor its value, in order.
const positional = args.filter((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));

// The value after `--name`, or `fallback` when the option is not given.
function option(name, fallback) {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? args[at + 1] : fallback;
}

module.exports = { args, positional, option };
