import { createSignal, type Accessor } from "solid-js";

// A value the screen loads again and again. It keeps the answer of its last successful
// request while a new one runs or after one fails, and only the latest request counts:
// an earlier answer that comes late is dropped.
export interface Loaded<T> {
  value: Accessor<T | undefined>;
  loaded: Accessor<boolean>;
  loading: Accessor<boolean>;
  error: Accessor<unknown | undefined>;
  reload: () => void;
}

export function createLoaded<T>(fetch: () => Promise<T>): Loaded<T> {
  const [value, setValue] = createSignal<T | undefined>(undefined);
  const [loaded, setLoaded] = createSignal(false);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal<unknown | undefined>(undefined);
  let latest = 0;

  const reload = () => {
    const ticket = ++latest;
    setLoading(true);
    let request: Promise<T>;
    try {
      request = fetch();
    } catch (err) {
      request = Promise.reject(err);
    }
    request.then(
      (answer) => {
        if (ticket !== latest) return;
        setValue(() => answer);
        setLoaded(true);
        setError(undefined);
        setLoading(false);
      },
      (err) => {
        if (ticket !== latest) return;
        setError(() => err ?? "request failed");
        setLoading(false);
      },
    );
  };

  return { value, loaded, loading, error, reload };
}
