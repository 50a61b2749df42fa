import { Activity, AlertCircle, Clock, RefreshCw } from '../shared/icons';
import { Button } from '../shared/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../shared/ui/card';

export interface ConnectionScreenProps {
  onRetry: () => void;
  retryCount?: number;
  maxRetries?: number;
  nextRetryIn?: number;
  error?: string | null;
}

const checklist = [
  '• Pelorin service is running',
  '• Network connection is stable',
  '• No firewall blocking connections',
  '• Service configuration is correct',
];

export function ConnectionScreen({ onRetry, retryCount = 0, maxRetries = 10, nextRetryIn = 0, error = null }: ConnectionScreenProps) {
  const exhausted = retryCount >= maxRetries;
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-4">
      <Card className="w-full max-w-md">
        {exhausted ? (
          <>
            <CardHeader className="text-center">
              <div className="mx-auto mb-2 flex h-12 w-12 items-center justify-center rounded-full bg-red-100">
                <AlertCircle className="h-6 w-6 text-red-600" />
              </div>
              <CardTitle className="font-bold text-red-700">Service Unavailable</CardTitle>
              <CardDescription>Unable to connect to Pelorin service after multiple attempts</CardDescription>
            </CardHeader>
            <CardContent className="space-y-4 text-center">
              {error && (
                <div className="rounded-md bg-gray-100 p-3 text-sm">
                  <div className="font-medium">Error details:</div>
                  <div className="break-words text-gray-700">{error}</div>
                </div>
              )}
              <div className="text-sm text-gray-600">
                <p>Please check that:</p>
                <ul className="mt-2 space-y-1 text-left">
                  {checklist.map((item) => (
                    <li key={item}>{item}</li>
                  ))}
                </ul>
              </div>
              <Button className="w-full" onClick={onRetry}>
                <RefreshCw />
                Try Again
              </Button>
            </CardContent>
          </>
        ) : (
          <>
            <CardHeader className="text-center">
              <div className="mx-auto mb-2 flex h-12 w-12 items-center justify-center rounded-full bg-blue-100">
                <Activity className="h-6 w-6 animate-pulse text-blue-600" />
              </div>
              <CardTitle className="text-xl font-bold text-gray-900">Connecting to Pelorin</CardTitle>
              <CardDescription>Establishing connection to HL7 message broker...</CardDescription>
            </CardHeader>
            <CardContent className="space-y-4 text-center">
              {retryCount > 0 && (
                <p className="text-sm text-gray-600">
                  Attempt {retryCount} of {maxRetries}
                </p>
              )}
              {nextRetryIn > 0 ? (
                <p className="flex items-center justify-center gap-2 text-sm text-gray-600">
                  <Clock className="h-4 w-4" />
                  Retrying in {nextRetryIn} {nextRetryIn === 1 ? 'second' : 'seconds'}...
                </p>
              ) : (
                <p className="text-sm text-gray-600">Please wait while connection is established</p>
              )}
              {error && retryCount > 0 && (
                <div className="break-words rounded-md bg-gray-100 p-2 text-xs text-gray-600">Last error: {error}</div>
              )}
              <Button variant="outline" className="w-full" onClick={onRetry} disabled={nextRetryIn > 0}>
                <RefreshCw className={nextRetryIn > 0 ? 'animate-spin' : undefined} />
                {nextRetryIn > 0 ? 'Retrying...' : 'Retry Now'}
              </Button>
            </CardContent>
          </>
        )}
      </Card>
    </div>
  );
}
