import { Route, Router } from "@solidjs/router";
import { lazy, onMount } from "solid-js";
import AppShell from "./components/AppShell";
import { ensureConfigLoaded } from "./lib/config";
import { refreshLauncherUpdate } from "./lib/update";

// Each screen is its own module, fetched on first visit (or on hover, by the router).
const Library = lazy(() => import("./screens/Library"));
const DedicatedServers = lazy(() => import("./screens/DedicatedServers"));
const Settings = lazy(() => import("./screens/Settings"));
const About = lazy(() => import("./screens/About"));

// Delay between the settings load and the first update check.
export const UPDATE_CHECK_DELAY_MS = 500;

export default function App() {
  onMount(() => {
    void ensureConfigLoaded().then(() => {
      setTimeout(() => void refreshLauncherUpdate(), UPDATE_CHECK_DELAY_MS);
    });
  });

  // No catch-all route: an unknown path shows the shell with an empty main area.
  return (
    <Router root={AppShell}>
      <Route path="/" component={Library} />
      <Route path="/servers" component={DedicatedServers} />
      <Route path="/settings" component={Settings} />
      <Route path="/about" component={About} />
    </Router>
  );
}
