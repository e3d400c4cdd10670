import { Component, useContext, useEffect, useState } from "react";
import { QueryClientContext, QueryClientProvider } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";
import { appQueryClient } from "./lib/queryCache.js";
import { ErrorOverlay } from "./components/ErrorOverlay.jsx";
import { RouteErrorPage } from "./components/RouteErrorPage.jsx";
import { navigate, useRouterForNavigation } from "./lib/navigation.js";
import { createAppRouter } from "./router.jsx";

export { navigate };

// The boundary around the whole tree: a page that fails outside the routes'
// own error pages still says what happened.
class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }
  static getDerivedStateFromError(error) {
    return { error };
  }
  render() {
    if (!this.state.error) return this.props.children;
    return <RouteErrorPage error={this.state.error} reset={() => this.setState({ error: null })} />;
  }
}

export function App({ router: given } = {}) {
  const outer = useContext(QueryClientContext);
  const [client] = useState(() => outer ?? appQueryClient());
  const [router] = useState(() => given ?? createAppRouter());
  useEffect(() => useRouterForNavigation(router), [router]);
  useEffect(() => {
    document.documentElement.setAttribute("data-app-up", "");
  }, []);
  return (
    <QueryClientProvider client={client}>
      <ErrorBoundary>
        <RouterProvider router={router} />
      </ErrorBoundary>
      <ErrorOverlay />
    </QueryClientProvider>
  );
}
