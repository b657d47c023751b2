// The processes below a given one (its children, theirs, …), read from /proc:
// [{ pid, nom }] where `nom` is the process's short name; and whether one runs.
import fs from 'node:fs';

export function processusDessous(racine) {
  const parents = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const apres = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(e), { ppid: Number(apres[1]), nom: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch { /* gone meanwhile */ }
  }
  const dessous = (pid) => {
    for (let q = parents.get(pid)?.ppid; q; q = parents.get(q)?.ppid) if (q === racine) return true;
    return false;
  };
  return [...parents].filter(([pid]) => dessous(pid)).map(([pid, v]) => ({ pid, nom: v.nom }));
}

// Whether `pid` still runs (an ended process nobody reaped does not).
export function vivant(pid) {
  try {
    return !/^State:\s*Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
}
