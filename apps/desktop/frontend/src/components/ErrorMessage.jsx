// An error as every page says it: one look for every failure, in both themes.
export function ErrorMessage({ children, className = "" }) {
  return (
    <p role="alert" className={className ? `error-message ${className}` : "error-message"}>
      {children}
    </p>
  );
}
