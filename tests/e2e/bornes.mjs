// The bounds of a run's waits. Every wait ends with the event it waits for;
// its bound only stops a run that hangs. The bounds written in the scenarios
// are a quiet machine's: one whose cores are all busy with other work runs
// the program and its web engine several times slower, so each bound is
// that many times longer.
export const LENTEUR_ADMISE = 5;

export const borne = (ms) => ms * LENTEUR_ADMISE;
