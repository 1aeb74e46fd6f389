import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { call } from './bridge';
import { errorReport, rejectionReport, reportLimiter } from './logic/report';
import { Gate } from './screens/Shell';
import { NavProvider, SharedProvider } from './state';
import './styles.css';

const report = reportLimiter((text) => call('ReportUIError', text));
window.addEventListener('error', (e) => report(errorReport(e.message || String(e.error ?? 'error'), e.filename, e.lineno)));
window.addEventListener('unhandledrejection', (e) => report(rejectionReport(e.reason)));

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <SharedProvider>
      <NavProvider>
        <Gate />
      </NavProvider>
    </SharedProvider>
  </StrictMode>,
);
